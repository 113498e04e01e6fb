#pragma once
// The tunnel's bring-up and monitor inside the service process.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/ipaddr.h"
#include "platform/tunnelnet.h"
#include "tunnel/wireguard/io.h"

namespace heron {

class changeLog;

// Fired once, never reset; waited on by the monitor.
class stopSignal {
 public:
  void fire() {
    {
      std::lock_guard l(mu_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  bool fired() {
    std::lock_guard l(mu_);
    return fired_;
  }
  // Ends one waitFor(d, true) early without firing; one that comes while
  // nobody waits ends the next such wait at once.
  void nudge() {
    {
      std::lock_guard l(mu_);
      nudged_ = true;
    }
    cv_.notify_all();
  }
  // True when fired before the time ran out; with early, a nudge also ends
  // the wait (and is used up).
  bool waitFor(std::chrono::milliseconds d, bool early = false) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, d, [&] { return fired_ || (early && nudged_); });
    if (early) nudged_ = false;
    return fired_;
  }
  // waitFor with the time kept by another clock: the wait also ends once
  // over() holds, looked at again at each wake(). For clocks moved by hand.
  bool waitUntil(const std::function<bool()>& over, bool early = false) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return fired_ || (early && nudged_) || over(); });
    if (early) nudged_ = false;
    return fired_;
  }
  void wake() {
    { std::lock_guard l(mu_); }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false, nudged_ = false;
};

// The monitor's clocks, as the device's, and its pause between passes: the
// service runs on the system's, tests on one they move.
class tunnelClock : public wg::clock {
 public:
  // stop.waitFor(d, early), with d measured on this clock.
  virtual bool waitFor(stopSignal& stop, std::chrono::milliseconds d, bool early) = 0;
};
tunnelClock& systemTunnelClock();

// The most a tunnel settings file may hold; a real one is well under 1 KiB.
inline constexpr size_t kSpecLimit = 64 * 1024;
// The stop marker's name in the shared folder.
inline constexpr const char* kStopName = "stop";

// Brings up the tunnel described by the file at specPath and watches it
// until stopped; an error means set-up failed or the device was lost on the
// way (an error heartbeat was written, unless the folder itself could not be
// opened). The file is used only when it is a regular file with one name that
// belongs to owner (the account the set-up allowed, as svc::allowedAccount
// gives it).
// What it changes beyond its adapter goes on record in log first (none: not kept).
Error runTunnel(const std::filesystem::path& specPath, stopSignal& stop, tunnelNet& net, const std::string& owner,
                tunnelClock& clk = systemTunnelClock(), changeLog* log = nullptr);
// The same, accepting only files of the account running this process (as
// when a test is both the dashboard and the service); fails closed.
Error runTunnel(const std::filesystem::path& specPath, stopSignal& stop, tunnelNet& net,
                tunnelClock& clk = systemTunnelClock(), changeLog* log = nullptr);

// 64 lowercase hex digits of a base64 key of exactly 32 bytes, or "bad key".
std::expected<std::string, std::string> b64hex(std::string_view key);

struct physicalRoute {
  uint64_t luid = 0;
  ipAddr nextHop;
  bool operator==(const physicalRoute&) const = default;
};
std::expected<physicalRoute, std::string> physicalDefault(tunnelNet& net, uint64_t excludeLUID);
// The same from rows already read.
std::expected<physicalRoute, std::string> physicalDefault(tunnelNet& net, const std::vector<routeRow>& rows,
                                                          uint64_t excludeLUID);

}  // namespace heron
