#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

namespace heron {

// Brings the whole state up to date; silent on every failure.
void refresh();
// Runs refresh every 5 seconds and on a kick until stopped.
void refresher(std::stop_token st);

// The refresh's clock; tests swap it for one they move.
struct refreshHooks {
  std::function<int64_t()> now;  // Unix seconds, the time of a reading of what sites see
  // The pause between refreshes: d, or until a kick or the stop comes.
  std::function<void(std::chrono::milliseconds d, std::stop_token st)> wait;
};
refreshHooks& refresherHooks();

}  // namespace heron
