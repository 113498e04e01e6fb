#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace heron {

// The network name in a Wi-Fi report (see sys::wifiReporter): the first
// match of the report's pattern, trimmed; empty when there is none.
std::string ssidFrom(const std::string& report);
// The Wi-Fi network the computer is on now, or empty.
std::string currentSSID();

// What the watch drives; tests swap them.
struct wifiHooks {
  std::function<std::string()> ssid;
  std::function<void(const std::string& server)> connect;
  // Starts a speed test on a task of its own.
  std::function<void()> speedTest;
  std::function<int64_t()> now;  // Unix seconds
  // No tunnel is live and none came or went lately: a test now measures the
  // bare connection alone.
  std::function<bool()> settled;
  std::function<void(std::chrono::seconds)> sleep;
};
wifiHooks& wifiWatchHooks();

// One look at the network: publishes it, and connects or starts a baseline
// speed test when the rules say so.
void wifiCheck();
// Checks for ever, 5 seconds after the end of each check; a check that
// fails leaves the next one to run.
void wifiWatch();
// Trusts (or stops trusting) the current network, saves, refreshes.
void setHomeWifi(bool trusted);

}  // namespace heron
