#include "core/dashboard.h"

#include <cstdio>
#include <thread>

#include "api/refresh.h"
#include "companion/place.h"
#include "core/account.h"
#include "core/crypto.h"
#include "core/state.h"
#include "core/tasks.h"
#include "measure/sessions.h"
#include "measure/usage.h"
#include "platform/sys.h"
#include "ui/pagehost.h"

namespace heron {

namespace {

std::string hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Serves the page and its functions on loopback instead of a window.
int servePageHost(const std::string& spec) {
  auto hp = parseLoopback(spec);
  if (!hp) {
    std::fprintf(stderr, "HeronVPN: HERON_PAGE_HOST: %s\n", hp.error().c_str());
    return 1;
  }
  std::string token = sys::env("HERON_PAGE_TOKEN");
  bool printed = token.empty();
  if (printed) token = hex(randomBytes(24));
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

}  // namespace

int runDashboard() {
  auto& a = A();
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
  std::jthread refreshTask(refresher);
  (void)autoConnect;  // the automatic connect arrives with the connect flow

  std::string spec = sys::env("HERON_PAGE_HOST");
  if (!spec.empty()) {
    int rc = servePageHost(spec);
    refreshTask.detach();
    return rc;
  }
  std::fprintf(stderr, "HeronVPN: the dashboard window isn't available in this build yet\n");
  refreshTask.detach();
  return 1;
}

}  // namespace heron
