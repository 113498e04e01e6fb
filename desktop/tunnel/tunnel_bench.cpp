// What one monitor pass costs, and what its look at the uplink adds: the
// heartbeat's write and rename beside the read of the routing table that
// finds the best default route (this machine's table, only read). Compare
// the two lines of one run.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/sys.h"
#include "platform/tunnelnet.h"
#include "tunnel/beat.h"
#include "tunnel/tunnel.h"

namespace heron {
namespace {

void BM_MonitorPassHeartbeat(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "heron-bench.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    state.SkipWithError("no temporary folder");
    return;
  }
  auto dir = sys::folder::open(tmpl, true);
  if (!dir) {
    state.SkipWithError("the temporary folder did not open");
    return;
  }
  beat b;
  b.PID = 1;
  b.Server = "de-fra-1";
  b.Since = b.Beat = 1'800'000'000;
  b.Notes = "tunnel MTU 1420; ready in 180 ms; first handshake after 390 ms; handshake 3s ago, received 812 bytes, "
            "sent 604 bytes";
  for (auto _ : state) {
    b.Beat++;
    writeBeat(b, *dir);
  }
  std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_MonitorPassHeartbeat);

void BM_MonitorPassUplinkLook(benchmark::State& state) {
  auto net = makeTunnelNet();
  for (auto _ : state) {
    auto best = physicalDefault(*net, 0);
    benchmark::DoNotOptimize(best);
  }
}
BENCHMARK(BM_MonitorPassUplinkLook);

}  // namespace
}  // namespace heron
