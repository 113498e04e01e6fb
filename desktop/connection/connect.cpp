#include "connection/connect.h"

#include "measure/speed.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "api/call.h"
#include "api/refresh.h"
#include "api/signin.h"
#include "core/account.h"
#include "core/state.h"
#include "core/tasks.h"
#include "platform/sys.h"
#include "tunnel/beat.h"
#include "tunnel/setup.h"
#include "tunnel/spec.h"
#include "tunnel/svcctl.h"

namespace heron {

using std::chrono::milliseconds;

tunnelHooks realTunnelHooks() {
  return {
      .haveWintun = [] { return heron::haveWintun(); },
      .setupNeeded = [] { return heron::setupNeeded(); },
      .runSetup = [] { return heron::runSetup(); },
      .serviceState = [] { return heron::serviceState(); },
      .startService = [] { return heron::startService(); },
      .stopService = [] { return heron::stopService(); },
      .sleep = [](milliseconds d) { std::this_thread::sleep_for(d); },
  };
}

tunnelHooks& hooks() {
  static tunnelHooks h = realTunnelHooks();
  return h;
}

std::function<void()>& speedTestHook() {
  static std::function<void()> fn = [] { doSpeedTest(); };
  return fn;
}

namespace {

// A tunnel that ended the orderly way took its heartbeat along or left one
// with an error; a stale one without is a tunnel that died.
bool deadTunnelLeft() {
  auto [hb, live] = readBeat();
  return !live && hb.Error.empty() && (hb.Beat != 0 || hb.PID != 0);
}

// A start of the service that finds the stop marker and no description
// undoes what the dead tunnel recorded, removes the marker and the heartbeat,
// and ends.
Error lowerLeftovers() {
  auto& a = A();
  auto& h = hooks();
  const std::string failed = "Couldn\u2019t lift what the stopped tunnel left: ";
  auto dir = sys::folder::open(a.P.shared);
  if (!dir) return Error(failed + dir.error().text());
  auto name = [](const fs::path& p) {
    auto u = p.filename().u8string();
    return std::string(u.begin(), u.end());
  };
  const std::string stopName = name(a.P.stop), beatName = name(a.P.beat);
  dir->remove(name(a.P.spec));
  dir->remove(stopName);  // whatever stands there; a link goes, not what it names
  if (auto e = dir->create(stopName, "", 0644)) return Error(failed + e.text());
  if (auto e = h.startService()) {
    dir->remove(stopName);
    return Error(failed + e.text());
  }
  bool done = false;
  for (int i = 0; i < 40 && !done; i++) {
    h.sleep(milliseconds(250));
    done = h.serviceState() == 1 && !dir->has(beatName);
  }
  dropConnections();  // the route and resolvers changed back
  if (!done) {
    if (h.serviceState() == 1) dir->remove(stopName);
    auto [hb, live] = readBeat();
    // The service said why it could not; it lowers its block on every way out.
    if (!live && !hb.Error.empty()) {
      std::lock_guard l(a.mu);
      a.st.Blocked = false;
      return Error(failed + hb.Error);
    }
    return Error(failed + "the tunnel service didn\u2019t finish. Restarting this computer lifts it too.");
  }
  return {};
}

}  // namespace

Error tunnelDown(bool lowerLeft) {
  auto& h = hooks();
  if (h.serviceState() != 1 || readBeat().second) {
    if (auto e = h.stopService()) return e;
    for (int i = 0; i < 20 && readBeat().second; i++) h.sleep(milliseconds(250));
    dropConnections();
  }
  if (!lowerLeft) return {};
  if (h.serviceState() == 1 && deadTunnelLeft())
    if (auto e = lowerLeftovers()) return e;
  std::lock_guard l(A().mu);
  A().st.Blocked = false;
  return {};
}

std::optional<server> pickServer(const std::string& want) {
  auto& a = A();
  std::lock_guard l(a.mu);
  if (!a.st.Servers) return std::nullopt;
  const server* pick = nullptr;
  for (auto& s : *a.st.Servers) {
    if (s.ID == want) return s;
    if (!pick) {
      pick = &s;
    } else if ((s.CC == "US" && pick->CC != "US") || (s.CC == pick->CC && s.Load < pick->Load)) {
      pick = &s;
    }
  }
  if (!pick) return std::nullopt;
  return *pick;
}

void cancelPause() {
  auto& a = A();
  a.pauseGen.fetch_add(1);
  std::lock_guard l(a.mu);
  a.st.PausedUntil = 0;
}

void noteManualDisconnect() {
  auto& a = A();
  std::lock_guard l(a.mu);
  a.handledSSID = a.lastSSID;
}

namespace {

std::mutex stepsMu;
connectSteps lastSteps;

// Milliseconds since mark, and mark moved to now.
double lap(std::chrono::steady_clock::time_point& mark) {
  auto now = std::chrono::steady_clock::now();
  double ms = std::chrono::duration<double, std::milli>(now - mark).count();
  mark = now;
  return ms;
}

// The shared folder is one the user can write: the entry goes through the
// folder's handle, as itself, and a link in the folder's place removes nothing.
void removeQuietly(const fs::path& p) {
  auto dir = sys::folder::open(p.parent_path());
  if (!dir) return;
  auto u = p.filename().u8string();
  dir->remove(std::string(u.begin(), u.end()));
}

// Moved by every disconnect and sign-out: a connect that began before one
// gives way to it.
std::atomic<uint64_t> disconnects{0};

// Ends a connect that a later disconnect overtook: whatever it started goes
// down again, and the disconnect's own texts stay.
void yieldToDisconnect() {
  removeQuietly(A().P.spec);
  (void)tunnelDown();
  refresh();
  auto& a = A();
  std::lock_guard l(a.mu);
  if (a.st.Busy != "Disconnecting\u2026" && a.st.Busy != "Signing out\u2026") a.st.Busy.clear();
}

// Waits until the backend sees our traffic arrive through the server, then
// lets a refresh mark the connection verified.
void verify(const server& s) {
  for (int i = 0; i < 20; i++) {
    json who;
    Error e = call("GET", "/api/whoami", std::nullopt, &who);
    std::string via;
    if (!e && who.is_object())
      if (auto it = who.find("via"); it != who.end() && it->is_string()) via = it->get<std::string>();
    if (!e && via == s.ID) break;
    hooks().sleep(milliseconds(500));
  }
  refresh();
}

}  // namespace

connectSteps lastConnectSteps() {
  std::lock_guard l(stepsMu);
  return lastSteps;
}

void doConnect(const std::string& want) {
  auto& a = A();
  auto& h = hooks();
  cancelPause();
  const uint64_t disconnectsAtStart = disconnects.load();
  auto overtaken = [&] { return disconnects.load() != disconnectsAtStart; };
  if (!h.haveWintun()) {
    setBusy("", "wintun.dll is missing. Keep it in the same folder as HeronVPN.exe.");
    return;
  }
  auto started = std::chrono::steady_clock::now();
  setBusy("Getting this PC ready\u2026", "");

  bool empty;
  {
    std::lock_guard l(a.mu);
    empty = !a.st.Servers || a.st.Servers->empty();
  }
  if (empty) refresh();

  auto picked = pickServer(want);
  if (!picked) {
    setBusy("", "No Tarn servers are online right now. Try again in a minute.");
    return;
  }
  const server srv = *picked;

  connectSteps steps;
  auto mark = std::chrono::steady_clock::now();
  if (a.deviceReady.load() == 0) {
    if (auto e = ensureDevice()) {
      setBusy("", e.text());
      return;
    }
    a.deviceReady.store(1);
  }
  steps.device = lap(mark);

  if (a.setupChecked.load() == 0) {
    if (h.setupNeeded()) {
      setBusy("One-time setup: approve Windows\u2019 prompt\u2026", "");
      if (auto e = h.runSetup()) {
        setBusy("", e.text());
        return;
      }
    }
    a.setupChecked.store(1);
  }
  steps.setup = lap(mark);

  if (auto e = tunnelDown(false)) {
    setBusy("", e.text());
    return;
  }
  steps.stop = lap(mark);
  if (overtaken()) return yieldToDisconnect();

  setBusy("Digging the tunnel to " + srv.City + "\u2026", "");
  // An earlier tunnel's heartbeat must not pass for the new one.
  removeQuietly(a.P.beat);

  if (auto e = writeSpec(specFor(srv), a.P.spec)) {
    setBusy("", "Couldn\u2019t write the tunnel settings: " + e.text());
    return;
  }
  steps.spec = lap(mark);

  if (auto e = h.startService()) {
    removeQuietly(a.P.spec);
    setBusy("", "The tunnel didn\u2019t start: " + e.text());
    return;
  }
  steps.start = lap(mark);

  {
    std::lock_guard l(a.mu);
    a.sv.Server = srv.ID;
    a.st.Server = srv.ID;
    // Every start of the service first undoes what a dead one left.
    a.st.Blocked = false;
  }
  save();

  for (int i = 0; i < 100; i++) {
    h.sleep(milliseconds(100));
    if (overtaken()) return yieldToDisconnect();
    auto [hb, live] = readBeat();
    if (live && hb.HS != 0) {
      removeQuietly(a.P.spec);
      steps.handshake = lap(mark);
      dropConnections();  // the routes lead through the tunnel now
      steps.total = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      {
        std::lock_guard l(stepsMu);
        lastSteps = steps;
      }
      {
        std::lock_guard l(a.mu);
        a.st.Connected = true;
        a.st.Since = hb.Since;
        a.st.ConnectMs = int64_t(steps.total);
      }
      setBusy("", "");
      runTask([] {
        hooks().sleep(milliseconds(1500));
        if (auto& fn = speedTestHook()) fn();
      });
      runTask([srv] { verify(srv); });
      return;
    }
    if (!live && !hb.Error.empty()) {
      removeQuietly(a.P.spec);
      setBusy("", "The tunnel didn\u2019t start: " + hb.Error);
      return;
    }
  }

  // The service keeps trying; a late handshake shows up in the next refresh.
  // The message comes first, and the flow ends with it: the refresh's
  // requests may wait out their limit on a tunnel that carries nothing.
  removeQuietly(a.P.spec);
  a.deviceReady.store(0);
  dropConnections();
  auto [hb, live] = readBeat();
  std::string msg = "The " + srv.City +
                    " server isn\u2019t answering yet. If it stays this way, your network may block the tunnel "
                    "(UDP port 51820); press Disconnect to switch it off.";
  if (!hb.Notes.empty()) msg += " (Tunnel says: " + hb.Notes + ")";
  setBusy("", msg);
  runTask([] { refresh(); });
}

void overtakeConnects() { disconnects.fetch_add(1); }

void doDisconnect() {
  overtakeConnects();
  noteManualDisconnect();
  setBusy("Disconnecting\u2026", "");
  Error e = tunnelDown();
  refresh();
  setBusy("", e ? e.text() : std::string());
}

}  // namespace heron
