#pragma once
// A throwaway profile: every path of the state points into a fresh temporary
// folder, so no test touches a real profile or shared folder.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "core/state.h"

namespace heron::test {

class tempProfile {
 public:
  tempProfile() {
    static std::atomic<int> n{0};
    root = std::filesystem::temp_directory_path() /
           ("heron-test-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
            std::to_string(n++));
    std::filesystem::create_directories(root);
    paths p;
    p.local = root / "local" / "HeronVPN";
    p.account = p.local / "account.dat";
    p.usage = p.local / "usage.json";
    p.sessions = p.local / "sessions.json";
    p.pet = p.local / "pet.json";
    p.petLog = p.local / "pet.log";
    p.petWeb = p.local / "pet-webview";
    p.install = root / "programfiles" / "HeronVPN";
    p.shared = root / "programdata" / "HeronVPN";
    p.spec = p.shared / "tunnel-spec.json";
    p.beat = p.shared / "tunnel.json";
    p.stop = p.shared / "stop";
    p.setupErr = root / "tmp" / "heronvpn-setup-error.txt";
    std::filesystem::create_directories(p.shared);
    std::filesystem::create_directories(root / "tmp");
    resetApp(p);
  }
  ~tempProfile() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::filesystem::path root;
};

}  // namespace heron::test

#include <cstdlib>
#ifdef _WIN32
#include <windows.h>
#endif

namespace heron::test {

// Sets (or, with an empty value, clears) an environment variable.
inline void setEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
  SetEnvironmentVariableA(name, value.empty() ? nullptr : value.c_str());
#else
  if (value.empty())
    unsetenv(name);
  else
    setenv(name, value.c_str(), 1);
#endif
}

}  // namespace heron::test
