// hv_state for a large state: the copy under the lock and the encoding after
// it, measured apart, and what polling every 800 ms costs one core.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

#include "core/state.h"
#include "tunnel/beat.h"
#include "ui/bridge.h"

namespace heron {
namespace {

struct bigState {
  std::filesystem::path root;
  bigState() {
    root = std::filesystem::temp_directory_path() / ("heron-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "shared");
    paths p;
    p.local = root / "local";
    p.shared = root / "shared";
    p.beat = p.shared / "tunnel.json";
    p.spec = p.shared / "tunnel-spec.json";
    p.stop = p.shared / "stop";
    resetApp(p);
    auto& a = A();
    auto servers = std::make_shared<std::vector<server>>();
    auto pings = std::make_shared<std::map<std::string, int64_t>>();
    for (int i = 0; i < 60; i++) {
      server s{.ID = "srv-" + std::to_string(i), .City = "City " + std::to_string(i), .Country = "Country",
               .CC = i % 3 ? "DE" : "US", .Endpoint = "198.51.100." + std::to_string(i), .Port = 51820,
               .Pubkey = std::string(43, 'A') + "=", .Online = true, .Load = i % 100};
      (*pings)[s.ID] = 20 + i;
      servers->push_back(s);
    }
    for (int i = 0; i < 20; i++)
      a.history.push_back(session{"srv-" + std::to_string(i), "City", "US", 1700000000 + i, 1700003600 + i, 123456789});
    auto chat = std::make_shared<std::vector<chatEntry>>();
    for (int i = 0; i < 41; i++)
      chat->push_back({i % 2 ? "assistant" : "user", std::string(160, 'a' + i % 26)});
    auto report = std::make_shared<ojson>();
    (*report)["state"] = "done";
    ojson sigs = ojson::array();
    for (int i = 0; i < 250; i++)
      sigs.push_back({{"name", "signature-" + std::to_string(i)}, {"severity", i % 5},
                      {"description", std::string(150, 'x')}});
    (*report)["signatures"] = std::move(sigs);
    a.st.Servers = servers;
    a.st.Pings = pings;
    a.st.Chat = chat;
    a.st.Sandbox = report;
    a.st.SignedIn = true;
    a.st.Usage = std::make_shared<std::vector<dayUse>>(7, dayUse{"2026-12-15", 1 << 30, 1 << 28});
    writeBeat(beat{.PID = 1, .Server = "srv-1", .Since = unixNow(), .Beat = unixNow() + 3600, .Notes = "tunnel MTU 1420",
                   .RX = 1, .TX = 2, .HS = unixNow()},
              p.beat);
  }
  ~bigState() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

bigState& fixture() {
  static bigState s;
  return s;
}

void BM_SnapshotUnderLock(benchmark::State& state) {
  fixture();
  for (auto _ : state) benchmark::DoNotOptimize(snapshot());
}
BENCHMARK(BM_SnapshotUnderLock);

void BM_EncodeSnapshot(benchmark::State& state) {
  fixture();
  view v = snapshot();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = toJson(v).dump();
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.counters["json_bytes"] = double(bytes);
}
BENCHMARK(BM_EncodeSnapshot);

void BM_PollEvery800ms(benchmark::State& state) {
  fixture();
  for (auto _ : state) {
    auto out = callBound("hv_state", json::array());
    benchmark::DoNotOptimize(out->dump());
  }
  // Share of one core, in percent, that one poll every 800 ms costs.
  state.counters["core_pct"] =
      benchmark::Counter(double(state.iterations()) * 0.008, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PollEvery800ms);

}  // namespace
}  // namespace heron
