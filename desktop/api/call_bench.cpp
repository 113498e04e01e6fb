// One backend request with the shared client's kept connections beside one
// on a connection of its own (a TLS handshake each time). Needs a backend:
// registered only when HERON_API names one (tests/netns/cycles.sh sets it).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "api/call.h"
#include "platform/http.h"

namespace heron {
namespace {

void BM_CallKeptAlive(benchmark::State& state) {
  setApiClient(makeHttpClient(std::chrono::seconds(20)));
  call("GET", "/api/whoami", std::nullopt, nullptr);  // the connection is made here, outside the timing
  int failed = 0;
  for (auto _ : state)
    if (call("GET", "/api/whoami", std::nullopt, nullptr)) failed++;
  state.counters["failed"] = failed;
  setApiClient(nullptr);
}

void BM_CallFreshConnection(benchmark::State& state) {
  int failed = 0;
  for (auto _ : state) {
    setApiClient(makeHttpClient(std::chrono::seconds(20)));
    if (call("GET", "/api/whoami", std::nullopt, nullptr)) failed++;
  }
  state.counters["failed"] = failed;
  setApiClient(nullptr);
}

const bool registeredCalls = [] {
  const char* api = std::getenv("HERON_API");
  if (!api || !*api) return false;
  benchmark::RegisterBenchmark("BM_CallKeptAlive", BM_CallKeptAlive)->Unit(benchmark::kMillisecond)->MinTime(1.0);
  benchmark::RegisterBenchmark("BM_CallFreshConnection", BM_CallFreshConnection)
      ->Unit(benchmark::kMillisecond)
      ->MinTime(1.0);
  return true;
}();

}  // namespace
}  // namespace heron
