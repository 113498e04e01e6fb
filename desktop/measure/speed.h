#pragma once
// The speed test: download and upload throughput against the backend, and the
// baseline taken without the tunnel.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "platform/http.h"

namespace heron {

// Runs a whole test in the calling task. A start while one runs is queued
// (one at most) and run by the running test's task once it ends.
void doSpeedTest();

// Moved by every change of path: each dropConnections, that is each tunnel
// that came or went.
uint64_t pathGeneration();
// When the path last changed (the steady clock's epoch when never).
std::chrono::steady_clock::time_point lastPathChange();

using speedWork = std::function<void(std::stop_token, std::atomic<int64_t>&)>;
// Runs workers copies of work at once and returns the Mbps counted over the
// window; bytes of the warm-up before it do not count. After the window it
// waits for every worker to return, unless abandon says (looked at every
// 100 ms) that the rest need not be waited for: they then end on their own,
// each with its own copy of work.
double measure(std::chrono::nanoseconds window, int workers, const speedWork& work,
               std::chrono::nanoseconds warmup = std::chrono::milliseconds(700),
               const std::function<bool()>& abandon = {});

// The whole number reported as the baseline: down rounded half up.
int64_t roundMbps(double down);

struct readResult {
  size_t n = 0;
  bool end = false;  // end of stream
};

// Reads a fixed run of bytes.
struct bytesReader {
  std::string_view data;
  size_t pos = 0;
  readResult read(char* buf, size_t cap);
};

// An upload body that counts what it hands out and ends when stop is given.
struct countingReader {
  bytesReader r;
  std::atomic<int64_t>& n;
  std::stop_token stop;
  readResult read(char* buf, size_t cap);
};

// Tests: the stage lengths, and the client of the two speed endpoints
// (nullptr restores the real 30-second one).
struct speedTiming {
  std::chrono::milliseconds window{5000};
  std::chrono::milliseconds warmup{700};
};
void setSpeedTiming(speedTiming t);
void setSpeedClient(std::unique_ptr<HttpClient> c);
// Forgets the speed test's kept connections (see dropConnections) and moves
// the path generation; a client set by a test stays.
void dropSpeedConnections();

}  // namespace heron
