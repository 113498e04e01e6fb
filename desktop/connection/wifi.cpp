#include "connection/wifi.h"

#include <algorithm>
#include <regex>
#include <thread>

#include "api/refresh.h"
#include "connection/connect.h"
#include "core/account.h"
#include "core/state.h"
#include "core/text.h"
#include "core/tasks.h"
#include "measure/speed.h"
#include "platform/sys.h"
#include "tunnel/beat.h"

namespace heron {

namespace {

// Compiled once, when the program starts.
const sys::wifiReport reporter = sys::wifiReporter();
const std::regex ssidPattern(reporter.pattern, std::regex::ECMAScript | std::regex::multiline);

// How long after a tunnel came or went no automatic test starts.
constexpr std::chrono::seconds kSettle{30};

}  // namespace

std::string ssidFrom(const std::string& report) {
  std::smatch m;
  if (!std::regex_search(report, m, ssidPattern)) return "";
  std::string name(trimSpace(m[1].str()));
  return reporter.name ? reporter.name(name) : name;
}

std::string currentSSID() {
  auto out = sys::runCapture(reporter.exe, reporter.args);
  if (!out) return "";
  return ssidFrom(reporter.text ? reporter.text(*out) : *out);
}

wifiHooks& wifiWatchHooks() {
  static wifiHooks h{
      .ssid = [] { return currentSSID(); },
      .connect = [](const std::string& server) { doConnect(server); },
      .speedTest = [] { runTask([] { doSpeedTest(); }); },
      .now = [] { return unixNow(); },
      .settled =
          [] {
            // A late handshake after a connect gave up leaves the tunnel live
            // with the state still saying down; and the first seconds after
            // a change are the routes and resolvers settling.
            if (std::chrono::steady_clock::now() - lastPathChange() < kSettle) return false;
            return !readBeat().second;
          },
      .sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); },
  };
  return h;
}

void wifiCheck() {
  auto& a = A();
  auto& h = wifiWatchHooks();
  std::string name = h.ssid();
  bool connectNow;
  std::string server;
  {
    std::lock_guard l(a.mu);
    if (name != a.lastSSID) {
      a.lastSSID = name;
      a.handledSSID.clear();
    }
    auto& home = a.sv.Settings.Home;
    bool trusted = !name.empty() && std::find(home.begin(), home.end(), name) != home.end();
    a.st.SSID = name;
    a.st.HomeWifi = trusted;
    bool autoNow = a.sv.Settings.WifiAuto && !a.sv.Token.empty() && !name.empty() && !trusted &&
                   name != a.handledSSID;
    connectNow = autoNow && !a.st.Connected && a.st.Busy.empty() && a.st.Servers && !a.st.Servers->empty();
    server = a.sv.Server;
  }
  // Looked at outside the lock (it reads the heartbeat), and before the
  // lock-held rules claim the half hour.
  bool settled = !connectNow && h.settled();
  bool testNow;
  {
    std::lock_guard l(a.mu);
    int64_t now = h.now();
    // A dead tunnel's block would measure nothing but the block.
    testNow = settled && !a.sv.Token.empty() && !a.st.Connected && !a.st.Blocked && a.st.Busy.empty() &&
              !a.st.Speed.Running && !connectNow && now - a.sv.Base.At > 43200 &&
              (a.lastAutoTest == 0 || now - a.lastAutoTest > 1800);
    if (testNow) a.lastAutoTest = now;
  }
  if (testNow) h.speedTest();
  if (connectNow) {
    {
      std::lock_guard l(a.mu);
      a.handledSSID = name;
    }
    h.connect(server);
  }
}

void wifiWatch() {
  for (;;) {
    caught(wifiCheck);
    wifiWatchHooks().sleep(std::chrono::seconds(5));
  }
}

void setHomeWifi(bool trusted) {
  auto& a = A();
  {
    std::lock_guard l(a.mu);
    if (!a.lastSSID.empty()) {
      auto& home = a.sv.Settings.Home;
      std::erase(home, a.lastSSID);
      if (trusted) home.push_back(a.lastSSID);
    }
  }
  save();
  refresh();
}

}  // namespace heron
