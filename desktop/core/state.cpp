#include "core/state.h"

#include <ctime>
#include <memory>

#include "core/strictjson.h"
#include "platform/sys.h"

namespace heron {

paths computePaths() {
  paths p;
  p.local = sys::localAppData() / "HeronVPN";
  p.account = p.local / "account.dat";
  p.usage = p.local / "usage.json";
  p.sessions = p.local / "sessions.json";
  p.pet = p.local / "pet.json";
  p.petLog = p.local / "pet.log";
  p.petWeb = p.local / "pet-webview";
  p.install = sys::programFiles() / "HeronVPN";
  p.shared = sys::programData() / "HeronVPN";
  p.spec = p.shared / "tunnel-spec.json";
  p.beat = p.shared / "tunnel.json";
  p.stop = p.shared / "stop";
  p.setupErr = sys::tempDir() / "heronvpn-setup-error.txt";
  return p;
}

void kickSlot::send() {
  {
    std::lock_guard l(mu_);
    pending_ = true;
  }
  cv_.notify_one();
}

bool kickSlot::wait(std::chrono::milliseconds timeout, std::stop_token st) {
  std::unique_lock l(mu_);
  if (!cv_.wait_for(l, st, timeout, [&] { return pending_; })) return false;
  pending_ = false;
  return true;
}

namespace {
std::unique_ptr<app> g;
std::once_flag gOnce;
}  // namespace

app& A() {
  std::call_once(gOnce, [] {
    if (!g) {
      g = std::make_unique<app>();
      g->P = computePaths();
    }
  });
  return *g;
}

void resetApp(const paths& p) {
  std::call_once(gOnce, [] {});
  auto fresh = std::make_unique<app>();
  fresh->P = p;  // p may belong to the state being replaced
  g = std::move(fresh);
}

void setBusy(const std::string& busy, const std::string& error) {
  auto& a = A();
  std::lock_guard l(a.mu);
  a.st.Busy = busy;
  a.st.Error = error;
}

bool haveWintun() { return sys::tunnelDriverUsable(); }

int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

void writeLocalJson(const fs::path& path, const ojson& j, std::string_view suffix) {
  std::string text;
  try {
    text = dumpCompact(j);
  } catch (...) {
    return;
  }
  if (sys::makeDirs(A().P.local, 0700)) return;
  (void)sys::writeFileAtomic(path, text, 0600, suffix);
}

}  // namespace heron
