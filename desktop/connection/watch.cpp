#include "connection/watch.h"

#include <condition_variable>
#include <mutex>

#include "core/state.h"
#include "core/tasks.h"
#include "platform/sys.h"
#include "tunnel/beat.h"

namespace heron {

void tunnelWatcher::pass() {
  auto& a = A();
  std::lock_guard l(a.mu);
  auto& st = a.st;
  // A connect or disconnect reads the heartbeat itself and has its own words.
  if (!st.Busy.empty()) {
    armed_ = false;
    return;
  }
  auto [hb, live] = readBeat();
  if (live) {
    armed_ = true;
    st.Blocked = false;  // a running tunnel's block is its own
    return;
  }
  if (st.Connected) armed_ = true;
  if (!armed_) return;
  armed_ = false;
  const bool wasConnected = st.Connected;
  st.Connected = st.Verified = false;
  st.Since = st.RX = st.TX = st.Beat = st.Handshake = 0;
  // No heartbeat: the tunnel was stopped the orderly way (by the companion, say).
  if (hb.Beat == 0 && hb.PID == 0 && hb.Error.empty()) return;
  if (!hb.Error.empty()) {
    if (wasConnected) st.Error = "The tunnel stopped: " + hb.Error;
    return;
  }
  // A stale heartbeat without an error: the service died without its clean-up,
  // so its block is up still, unless the system started again since.
  st.Blocked = hb.Notes.find("firewall up") != std::string::npos && hb.Beat > sys::bootTime();
  st.Error = std::string(kTunnelStoppedText) + (st.Blocked ? kBlockLeftText : "");
}

void tunnelWatch(std::stop_token st) {
  tunnelWatcher w;
  std::mutex mu;
  std::condition_variable_any cv;
  while (!st.stop_requested()) {
    caught([&] { w.pass(); });
    std::unique_lock l(mu);
    cv.wait_for(l, st, kWatchPeriod, [] { return false; });
  }
}

}  // namespace heron
