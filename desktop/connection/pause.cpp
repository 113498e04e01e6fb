#include "connection/pause.h"

#include <thread>

#include "connection/connect.h"
#include "core/state.h"
#include "core/tasks.h"

namespace heron {

pauseHooks& pausingHooks() {
  static pauseHooks h{
      .disconnect = [] { doDisconnect(); },
      .connect = [](const std::string& server) { doConnect(server); },
      .after =
          [](std::chrono::seconds d, std::function<void()> fn) {
            runTask([d, fn = std::move(fn)] {
              std::this_thread::sleep_for(d);
              fn();
            });
          },
  };
  return h;
}

std::chrono::seconds pauseLength(int64_t minutes) {
  if (minutes < 1 || minutes > 120) minutes = 15;
  return std::chrono::seconds(minutes * 60);
}

void doPause(int64_t minutes) {
  auto& a = A();
  auto& h = pausingHooks();
  int64_t gen = a.pauseGen.fetch_add(1) + 1;
  auto length = pauseLength(minutes);
  std::string server;
  {
    std::lock_guard l(a.mu);
    server = a.sv.Server;
    a.st.PausedUntil = unixNow() + length.count();
  }
  h.disconnect();
  {
    // A connect (or a newer pause) during the disconnect has taken this pause
    // over: its countdown must not come back.
    std::lock_guard l(a.mu);
    if (a.pauseGen.load() != gen) return;
    a.st.PausedUntil = unixNow() + length.count();
  }
  h.after(length, [gen, server] {
    auto& a = A();
    if (a.pauseGen.load() != gen) return;
    bool connected;
    {
      std::lock_guard l(a.mu);
      a.st.PausedUntil = 0;
      connected = a.st.Connected;
    }
    if (!connected) pausingHooks().connect(server);
  });
}

}  // namespace heron
