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

namespace {

constexpr std::chrono::seconds kRetry{30};
constexpr int kTries = 3;

// The end of a pause. A reconnect that threw is tried again a little later,
// so that one fault does not leave protection off for good; any connect or
// pause after it makes the retry stale as it would the timer.
void pauseOver(int64_t gen, const std::string& server, int tries) {
  auto& a = A();
  if (a.pauseGen.load() != gen) return;
  bool connected;
  {
    std::lock_guard l(a.mu);
    a.st.PausedUntil = 0;
    connected = a.st.Connected;
  }
  if (connected) return;
  if (caught([&] { pausingHooks().connect(server); }) || tries <= 1) return;
  // The connect moved the generation before it threw; the retry carries
  // the one it left.
  int64_t now = a.pauseGen.load();
  pausingHooks().after(kRetry, [now, server, tries] { pauseOver(now, server, tries - 1); });
}

}  // namespace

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
  // A disconnect that threw still leaves the countdown to run: the page
  // shows one, and protection must come back at its end.
  caught(h.disconnect);
  {
    // A connect (or a newer pause) during the disconnect has taken this pause
    // over: its countdown must not come back.
    std::lock_guard l(a.mu);
    if (a.pauseGen.load() != gen) return;
    a.st.PausedUntil = unixNow() + length.count();
  }
  h.after(length, [gen, server] { pauseOver(gen, server, kTries); });
}

}  // namespace heron
