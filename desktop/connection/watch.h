#pragma once
// The dashboard's watch on the tunnel: a tunnel that dies shows as one within
// seconds, not when a backend request next gets through (a dead tunnel's
// block makes those wait out their limit).
#include <chrono>
#include <stop_token>
#include <string>

namespace heron {

inline constexpr std::chrono::milliseconds kWatchPeriod{500};
inline constexpr const char* kTunnelStoppedText = "The tunnel stopped unexpectedly.";
inline constexpr const char* kBlockLeftText =
    " The internet is blocked to keep this computer out of sight until you connect again or press Disconnect.";

class tunnelWatcher {
 public:
  // One look at the heartbeat against the state: a tunnel the state (or the
  // last look) had up and whose heartbeat went quiet turns to not connected
  // and says so.
  void pass();

 private:
  // Whether a tunnel was up, or might be: set by a live heartbeat, a connected
  // state and the first look (a tunnel that died while no dashboard ran);
  // cleared by a connect or disconnect under way and once a loss is told.
  bool armed_ = true;
};

// Looks every kWatchPeriod until stopped; a look that fails is taken again
// at the next.
void tunnelWatch(std::stop_token st);

}  // namespace heron
