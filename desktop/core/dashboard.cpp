#include "core/dashboard.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "api/refresh.h"
#include "companion/place.h"
#include "connection/connect.h"
#include "connection/pinger.h"
#include "connection/watch.h"
#include "connection/wifi.h"
#include "core/account.h"
#include "core/crypto.h"
#include "core/devsettings.h"
#include "core/state.h"
#include "core/tasks.h"
#include "measure/sessions.h"
#include "measure/usage.h"
#include "platform/sys.h"
#include "platform/window.h"
#include "ui/bridge.h"
#include "ui/page.h"
#include "ui/pagehost.h"

namespace heron {

namespace {

#if HERON_DEV
// Serves the page and its functions on loopback instead of a window.
int servePageHost(const std::string& spec, std::string token) {
  auto hp = parseLoopback(spec);
  if (!hp) {
    std::fprintf(stderr, "HeronVPN: HERON_PAGE_HOST: %s\n", hp.error().c_str());
    return 1;
  }
  bool printed = token.empty();
  if (printed) {
    token = hexText(randomBytes(24));
  } else if (auto why = pageTokenProblem(token); !why.empty()) {
    std::fprintf(stderr, "HeronVPN: HERON_PAGE_TOKEN %s\n", why.c_str());
    return 1;
  }
  pageHost host;
  if (auto r = host.start(*hp, token); !r) {
    std::fprintf(stderr, "HeronVPN: page host: %s\n", r.error().c_str());
    return 1;
  }
  std::printf("page host: http://%s/\n", host.authority().c_str());
  if (printed) std::printf("page token: %s\n", token.c_str());
  std::fflush(stdout);
  host.serve();
  return 0;
}
#endif

// Shown when the build carries no dashboard page, so the window is never blank.
const char* kNoPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Tarn</title></head>"
    "<body style=\"font-family:sans-serif;background:#f4efe6;color:#2b2a28;display:grid;place-items:center;"
    "height:100vh;margin:0\"><div style=\"text-align:center\"><h1 style=\"font-weight:800\">tarn</h1>"
    "<p>The dashboard page isn’t part of this build.</p></div></body></html>";

// Steps 6 to 11: the window, its sizes, the page functions and the page.
int runWindow() {
  auto w = windowHost::create({.title = "Tarn", .width = 1240, .height = 800, .centred = true, .icon = 1,
                               .devTools = false});
  if (!w) {
    // Nothing to show: the dashboard ends as a closed window would.
    std::fprintf(stderr, "HeronVPN: the dashboard window can’t be created: %s\n", w.error().text().c_str());
    return 0;
  }
  auto& win = **w;
  win.setMinSize(940, 620);
  win.setSize(1240, 800);
  win.showMaximised();
  for (auto& f : boundFunctions()) {
    win.bind(f.name, [name = f.name](const std::string& args) -> std::expected<std::string, std::string> {
      json a = parseJson(args);
      auto r = callBound(name, std::move(a));
      if (!r) return std::unexpected(r.error());
      return r->dump(-1, ' ', false, json::error_handler_t::replace);
    });
  }
  const std::string* page = dashboardPage();
  win.loadHTML(page ? *page : std::string(kNoPage));
  win.run();
  return 0;
}

}  // namespace

void autoConnectTask() {
  auto& a = A();
  for (int i = 0; i < 20; i++) {
    autoConnectWait()(std::chrono::milliseconds(500));
    bool connected, empty;
    {
      std::lock_guard l(a.mu);
      connected = a.st.Connected;
      empty = !a.st.Servers || a.st.Servers->empty();
    }
    if (connected) return;
    if (empty) continue;
    std::string want;
    {
      std::lock_guard l(a.mu);
      want = a.sv.Server;
    }
    doConnect(want);
    return;
  }
}

std::function<void(std::chrono::milliseconds)>& autoConnectWait() {
  static std::function<void(std::chrono::milliseconds)> fn = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  return fn;
}

// The long-lived tasks and any task still running use the state until the
// very end, so the process ends without static teardown, as the service does.
[[noreturn]] void endDashboard(int code) { sys::endProcess(code); }

int runDashboard() {
  auto& a = A();
#if HERON_DEV
  // Taken before any task starts, so no program started from here inherits it.
  std::string pageToken = dev::takePageToken();
  std::string pageSpec = dev::pageHost();
#endif
  load();
  loadUsage();
  loadSessions();
  petPlace place = loadPlace();
  bool signedIn;
  bool autoConnect;
  {
    std::lock_guard l(a.mu);
    signedIn = !a.sv.Token.empty();
    autoConnect = a.sv.Settings.AutoConnect;
  }
  if (place.On && signedIn) runTask([] { startPet(); });
  // The long-lived tasks end with the process (endDashboard).
  std::jthread([](std::stop_token st) { caught([&] { refresher(st); }); }).detach();
  std::jthread([](std::stop_token st) { caught([&] { tunnelWatch(st); }); }).detach();
  std::jthread([] { caught(pinger); }).detach();
  std::jthread([] { caught(wifiWatch); }).detach();
  if (autoConnect && signedIn) runTask(autoConnectTask);

#if HERON_DEV
  if (!pageSpec.empty()) endDashboard(servePageHost(pageSpec, std::move(pageToken)));
#endif
  endDashboard(runWindow());
}

}  // namespace heron
