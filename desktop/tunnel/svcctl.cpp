#include "tunnel/svcctl.h"

#include <chrono>
#include <thread>

namespace heron {

std::expected<std::unique_ptr<svc::service>, Error> openSvc(uint32_t access) {
  auto m = svc::connect(false);
  if (!m) return std::unexpected(Error(m.error().text));
  auto s = (*m)->open(access);
  if (!s) return std::unexpected(Error(s.error().text));
  return std::move(*s);
}

int serviceState() {
  auto s = openSvc(svc::accQueryStatus);
  if (!s) return svc::stateStopped;
  auto st = (*s)->state();
  return st ? *st : svc::stateStopped;
}

Error startService() {
  auto s = openSvc(svc::accStart | svc::accQueryStatus);
  if (!s) return Error("couldn\u2019t reach the Tarn Tunnel service: " + s.error().msg);
  auto e = (*s)->start();
  if (e && e.code != svc::errAlreadyRunning) return Error(e.text);
  return {};
}

Error stopService() {
  auto s = openSvc(svc::accStop | svc::accQueryStatus);
  if (!s) return s.error();
  // A service still starting, or already stopping, refuses the stop control
  // until it settles (Windows says 1061; Wine, for one starting, 1052): one
  // stopping anyway is only waited for, one starting gets the stop again once
  // it takes controls. All within the same 60 looks at its state.
  bool sent = false;
  for (int i = 0; i < 60; i++) {
    if (!sent) {
      auto e = (*s)->stop();
      if (!e || e.code == svc::errNotActive)
        sent = true;
      else if (e.code != svc::errCannotAcceptControl && e.code != svc::errInvalidControl)
        return Error(e.text);
    }
    auto st = (*s)->state();
    if (!st || *st == svc::stateStopped) return {};
    if (*st == svc::stateStopPending) sent = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return Error("the tunnel is taking a while to stop");
}

}  // namespace heron
