#include "core/roles.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "companion/pet.h"
#include "core/dashboard.h"
#include "core/state.h"
#include "platform/sys.h"
#include "tunnel/service.h"
#include "tunnel/setup.h"

namespace heron {

role pickRole(const std::vector<std::string>& args) {
  if (args.size() == 1) {
    if (args[0] == "--pet") return role::pet;
    if (args[0] == "--pet-on") return role::petOn;
    if (args[0] == "--service") return role::service;
    if (args[0] == "--uninstall") return role::uninstall;
  }
  if (args.size() == 2 && args[0] == "--install") return role::install;
  return role::dashboard;
}

int runSetupRole(const std::string& sid) {
  auto& p = A().P;
  // Elevated, in a folder the user owns and on a path the user named: through
  // one handle, reached without following a link anywhere on the way, and
  // only into a file made fresh, so nothing planted there can turn these
  // writes onto another file or into another folder.
  auto dir = sys::folder::openWhole(p.setupErr.parent_path());
  auto u = p.setupErr.filename().u8string();
  const std::string name(u.begin(), u.end());
  if (dir) dir->remove(name);
  if (auto e = install(sid)) {
    if (dir) {
      dir->remove(name);  // in case one appeared meanwhile
      (void)dir->create(name, e.msg, 0644);
    }
    return 1;
  }
  return 0;
}

namespace {
std::atomic<int> running{-1};
}

std::optional<role> runningRole() {
  int r = running.load();
  if (r < 0) return std::nullopt;
  return role(r);
}

void setRunningRole(role r) { running = int(r); }

bool showsWindows(role r) { return r == role::dashboard || r == role::pet || r == role::petOn; }

int runRole(role r, const std::vector<std::string>& args) {
  setRunningRole(r);
  switch (r) {
    case role::pet:
    case role::petOn: {
      // A tap's connect may still run when the window closes; the process
      // ends without tearing down the state under it, as the dashboard does.
      sys::endProcess(runPet(r == role::petOn));
    }
    case role::service:
      return runServiceRole();
    case role::install:
      return runSetupRole(args[1]);
    case role::uninstall:
      if (Error e = removeLeftovers()) {
        std::fprintf(stderr, "HeronVPN: %s\n", e.msg.c_str());
        return 1;
      }
      return 0;
    case role::dashboard:
      return runDashboard();
  }
  return 1;
}

}  // namespace heron
