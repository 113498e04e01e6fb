// The strict parser against the library's plain one on the same text, turn
// about in one loop, so the ratio holds on a noisy machine: a tunnel spec, and
// the two shapes a hostile spec of the size limit can take against the
// repeated-name check (one object of many names, many small objects).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "core/strictjson.h"
#include "tunnel/spec.h"

namespace heron {
namespace {

std::string specText() {
  tunnelSpec t{"fra-1", "Frankfurt", std::string(43, 'A') + "=", std::string(43, 'B') + "=", "fra.example", 51820,
               "10.66.0.7", {"1.1.1.1", "1.0.0.1"}, 1420, {"0.0.0.0/0", "::/0"}, true};
  return dumpCompact(toJson(t));
}

std::string manyNames() {
  std::string s = "{";
  for (int i = 0; s.size() < 64 * 1024 - 32; i++) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  return s + "}";
}

std::string manyObjects() {
  std::string s = "[";
  while (s.size() < 64 * 1024 - 16) s += s.size() > 1 ? ",{\"a\":1}" : "{\"a\":1}";
  return s + "]";
}

void strictAgainstPlain(benchmark::State& st, const std::string& text) {
  using clk = std::chrono::steady_clock;
  clk::duration plain{}, strict{};
  for (auto _ : st) {
    auto t0 = clk::now();
    json a = json::parse(text, nullptr, false);
    auto t1 = clk::now();
    json b;
    std::string err;
    bool ok = parseStrict(text, b, err);
    auto t2 = clk::now();
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(ok);
    plain += t1 - t0;
    strict += t2 - t1;
  }
  auto us = [&](clk::duration d) { return std::chrono::duration<double, std::micro>(d).count() / double(st.iterations()); };
  st.counters["plain_us"] = us(plain);
  st.counters["strict_us"] = us(strict);
  st.counters["strict/plain"] = us(strict) / us(plain);
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(text.size()));
}

void BM_StrictParseSpec(benchmark::State& st) { strictAgainstPlain(st, specText()); }
void BM_StrictParseManyNames(benchmark::State& st) { strictAgainstPlain(st, manyNames()); }
void BM_StrictParseManyObjects(benchmark::State& st) { strictAgainstPlain(st, manyObjects()); }
BENCHMARK(BM_StrictParseSpec);
BENCHMARK(BM_StrictParseManyNames);
BENCHMARK(BM_StrictParseManyObjects);

}  // namespace
}  // namespace heron
