#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace heron {

// What a pause drives; tests swap them.
struct pauseHooks {
  std::function<void()> disconnect;
  std::function<void(const std::string& server)> connect;
  // Runs fn on a task of its own once d has passed.
  std::function<void(std::chrono::seconds d, std::function<void()> fn)> after;
};
pauseHooks& pausingHooks();

// The length of a pause asked for in minutes: 1 to 120, else 15.
std::chrono::seconds pauseLength(int64_t minutes);
// Switches protection off for the given minutes, then back on to the server
// in use, unless a connect or a newer pause comes first.
void doPause(int64_t minutes);

}  // namespace heron
