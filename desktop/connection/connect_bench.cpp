// Connects for real and where their time goes, and the speed test through the
// tunnel beside the bare uplink and iperf3 over both. They need the namespace
// stack of devstack/netns.sh and run only under tests/netns/bench.sh, which
// sets HERON_BENCH_CONNECTS; without it they are not registered at all.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/signin.h"
#include "connection/connect.h"
#include "core/ipaddr.h"
#include "core/jsonutil.h"
#include "core/state.h"
#include "core/tasks.h"
#include "measure/speed.h"
#include "platform/sys.h"
#include "platform/tunnelnet.h"
#include "tunnel/beat.h"

namespace heron {
namespace {

std::string envOr(const char* name, const std::string& fallback = {}) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

bool connected() {
  std::lock_guard l(A().mu);
  return A().st.Connected && A().st.Error.empty();
}

std::string stateError() {
  std::lock_guard l(A().mu);
  return A().st.Error;
}

// Signs in once per process; the set-up was done by the script beforehand
// (this program is not the one the service runs), so the set-up check is
// taken as passed.
bool signedIn() {
  static const bool ok = [] {
    speedTestHook() = nullptr;  // the benchmark runs its own
    hooks().setupNeeded = [] { return false; };
    std::string password = sys::readFile(envOr("HERON_DEMO_PASSWORD_FILE")).value_or("");
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    doLogin(envOr("HERON_DEMO_EMAIL"), password);
    std::lock_guard l(A().mu);
    return !A().sv.Token.empty() && A().st.Servers && !A().st.Servers->empty();
  }();
  return ok;
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = size_t(p * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void BM_ConnectInNamespaces(benchmark::State& state) {
  int count = std::clamp(std::atoi(envOr("HERON_BENCH_CONNECTS", "20").c_str()), 1, 100);
  if (!signedIn()) {
    state.SkipWithError(("sign-in failed: " + stateError()).c_str());
    for (auto _ : state) {
    }
    return;
  }
  std::vector<connectSteps> runs;
  // The service's own view of each connect, from its heartbeat notes: set-up
  // done and the first handshake seen, both from its t0.
  std::vector<double> readyMs, handshakeMs;
  auto noted = [](const std::string& notes, const char* what) -> double {
    auto at = notes.find(what);
    return at == std::string::npos ? -1 : std::atof(notes.c_str() + at + std::strlen(what));
  };
  int failed = 0;
  for (auto _ : state) {
    // The first connect also registers the device; it is reported apart.
    doConnect("");
    connectSteps first = lastConnectSteps();
    std::printf("first connect (device registration included): %.0f ms, device %.0f ms\n", first.total,
                first.device);
    for (int i = 0; i < count; i++) {
      (void)tunnelDown();
      // The click comes from a disconnected state, as on the page.
      {
        std::lock_guard l(A().mu);
        A().st.Connected = false;
      }
      doConnect("");
      if (!connected()) {
        failed++;
        continue;
      }
      runs.push_back(lastConnectSteps());
      auto [b, live] = readBeat();
      if (double r = noted(b.Notes, "ready in "); r >= 0) readyMs.push_back(r);
      if (double h = noted(b.Notes, "first handshake after "); h >= 0) handshakeMs.push_back(h);
    }
    (void)tunnelDown();
  }
  waitTasks();
  if (runs.empty()) {
    state.SkipWithError("no connect reached a handshake");
    return;
  }
  std::vector<double> total;
  connectSteps sum;
  for (auto& r : runs) {
    total.push_back(r.total);
    sum.device += r.device;
    sum.setup += r.setup;
    sum.stop += r.stop;
    sum.spec += r.spec;
    sum.start += r.start;
    sum.handshake += r.handshake;
    sum.total += r.total;
  }
  auto share = [&](double part) { return 100.0 * part / sum.total; };
  state.counters["connects"] = double(runs.size());
  state.counters["failed"] = failed;
  state.counters["median_ms"] = pct(total, 0.5);
  state.counters["min_ms"] = *std::min_element(total.begin(), total.end());
  state.counters["p90_ms"] = pct(total, 0.9);
  state.counters["max_ms"] = *std::max_element(total.begin(), total.end());
  std::printf("connectMs over %zu connects (%d failed): median %.0f, min %.0f, p90 %.0f, max %.0f ms\n",
              runs.size(), failed, pct(total, 0.5), state.counters["min_ms"].value, pct(total, 0.9),
              state.counters["max_ms"].value);
  std::printf("share of the time: device check %.1f%%, set-up check %.1f%%, tunnel stop %.1f%%, spec write %.1f%%, "
              "service start %.1f%%, first handshake %.1f%% (the rest, to the state update, %.1f%%)\n",
              share(sum.device), share(sum.setup), share(sum.stop), share(sum.spec), share(sum.start),
              share(sum.handshake),
              share(sum.total - sum.device - sum.setup - sum.stop - sum.spec - sum.start - sum.handshake));
  auto ms = [&](double part) { return part / double(runs.size()); };
  std::printf("mean ms: service start %.0f, from there to the handshake seen %.0f\n", ms(sum.start),
              ms(sum.handshake));
  if (!readyMs.empty() && !handshakeMs.empty())
    std::printf("in the service (median, from its t0): set-up done %.0f ms, first handshake seen %.0f ms\n",
                pct(readyMs, 0.5), pct(handshakeMs, 0.5));
  std::fflush(stdout);
}

// iperf3 to the backend's address for secs seconds with as many streams as
// the speed test has workers; Mbps received, 0 on failure.
double iperf(const std::string& host, bool reverse, int secs) {
  // Only an address we parsed goes into the command line.
  if (!parseIP(host)) return 0;
  std::string cmd = "timeout " + std::to_string(secs + 15) + " iperf3 -J -c " + host + " -t " +
                    std::to_string(secs) + (reverse ? " -R -P 4" : " -P 3") + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  json j = json::parse(out, nullptr, false);
  try {
    return j.at("end").at("sum_received").at("bits_per_second").get<double>() / 1e6;
  } catch (const std::exception&) {
    return 0;
  }
}

speedResult speedNow() {
  // A fresh client: connections pooled over the other path must not stall this one.
  setSpeedClient(nullptr);
  doSpeedTest();
  std::lock_guard l(A().mu);
  return A().st.Speed;
}

void BM_SpeedThroughTheTunnel(benchmark::State& state) {
  if (!signedIn()) {
    state.SkipWithError(("sign-in failed: " + stateError()).c_str());
    for (auto _ : state) {
    }
    return;
  }
  // The iperf3 server listens on the backend's own address.
  std::string api = envOr("HERON_API");
  std::string host = api.substr(api.find("://") + 3);
  host = host.substr(0, host.rfind(':'));
  int secs = std::clamp(std::atoi(envOr("HERON_BENCH_IPERF_SECONDS", "5").c_str()), 1, 30);
  speedResult tunnel, bare;
  double ipTunnelDown = 0, ipTunnelUp = 0, ipBareDown = 0, ipBareUp = 0, ipOpenDown = 0, ipOpenUp = 0;
  bool walled = false;
  std::vector<double> raiseMs, lowerMs;
  for (auto _ : state) {
    doConnect("");
    if (!connected()) {
      state.SkipWithError(("no tunnel: " + stateError()).c_str());
      break;
    }
    tunnel = speedNow();
    walled = sys::runCapture("/usr/sbin/nft", {"list", "table", "inet", "heron"}).has_value();
    ipTunnelDown = iperf(host, true, secs);
    ipTunnelUp = iperf(host, false, secs);
    // The same tunnel once its firewall is taken away: what the firewall costs.
    makeTunnelNet()->lowerFirewall();
    ipOpenDown = iperf(host, true, secs);
    ipOpenUp = iperf(host, false, secs);
    (void)tunnelDown();
    {
      std::lock_guard l(A().mu);
      A().st.Connected = false;
    }
    bare = speedNow();
    ipBareDown = iperf(host, true, secs);
    ipBareUp = iperf(host, false, secs);

    // What one raise and one lower of the firewall take (on the loopback
    // interface, with nothing else running here).
    auto net = makeTunnelNet();
    firewallPlan plan;
    plan.adapter = 1;
    plan.server = parseIP(host).value_or(ipAddr{});
    plan.port = 51821;
    plan.listenPort = 40000;
    plan.dns = {parseIP("10.66.0.1").value_or(ipAddr{})};
    for (int i = 0; i < 10; i++) {
      auto t0 = std::chrono::steady_clock::now();
      Error e = net->raiseFirewall(plan);
      auto t1 = std::chrono::steady_clock::now();
      net->lowerFirewall();
      auto t2 = std::chrono::steady_clock::now();
      if (e) {
        std::printf("firewall raise: %s\n", e.msg.c_str());
        break;
      }
      raiseMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      lowerMs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
  }
  waitTasks();
  state.counters["tunnel_down_mbps"] = tunnel.Down;
  state.counters["tunnel_up_mbps"] = tunnel.Up;
  state.counters["bare_down_mbps"] = bare.Down;
  state.counters["bare_up_mbps"] = bare.Up;
  state.counters["iperf_tunnel_down"] = ipTunnelDown;
  state.counters["iperf_tunnel_up"] = ipTunnelUp;
  state.counters["iperf_bare_down"] = ipBareDown;
  state.counters["iperf_bare_up"] = ipBareUp;
  state.counters["iperf_nofw_down"] = ipOpenDown;
  state.counters["iperf_nofw_up"] = ipOpenUp;
  std::printf("Mbps           download   upload\n");
  std::printf("speed test  tunnel %8.1f %8.1f   (via %s)\n", tunnel.Down, tunnel.Up, tunnel.Via.c_str());
  std::printf("speed test  bare   %8.1f %8.1f\n", bare.Down, bare.Up);
  std::printf("iperf3      tunnel %8.1f %8.1f   (%d s each, 4 streams down, 3 up)\n", ipTunnelDown, ipTunnelUp, secs);
  std::printf("iperf3      bare   %8.1f %8.1f\n", ipBareDown, ipBareUp);
  std::printf("iperf3      tunnel, firewall lowered %8.1f %8.1f   (firewall %s before)\n", ipOpenDown, ipOpenUp,
              walled ? "up" : "NOT up");
  if (ipOpenDown > 0 && ipOpenUp > 0)
    std::printf("firewall up / lowered: download %.2fx, upload %.2fx\n", ipTunnelDown / ipOpenDown, ipTunnelUp / ipOpenUp);
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  if (!raiseMs.empty())
    std::printf("nft call: raise median %.1f ms (max %.1f), lower median %.1f ms (max %.1f), over %zu\n", median(raiseMs),
                *std::max_element(raiseMs.begin(), raiseMs.end()), median(lowerMs),
                *std::max_element(lowerMs.begin(), lowerMs.end()), raiseMs.size());
  std::fflush(stdout);
}

// Registered only under the namespace script, so ordinary benchmark runs do
// not try to connect.
const bool registeredConnects = [] {
  if (envOr("HERON_BENCH_CONNECTS").empty()) return false;
  benchmark::RegisterBenchmark("BM_ConnectInNamespaces", BM_ConnectInNamespaces)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_SpeedThroughTheTunnel", BM_SpeedThroughTheTunnel)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
}  // namespace heron
