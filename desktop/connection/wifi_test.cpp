/*
 * Tests how the Wi-Fi network name is read from recorded system reports and the rules the Wi-Fi
 * watch applies. The fixtures are netsh output on Windows and iw output elsewhere. watchRig builds
 * a signed-in, idle, disconnected profile with one server. It swaps the watch hooks for recorders,
 * a clock the test sets and a settled flag, and restores them on destruction. The tests check that
 * auto-connect happens once per join, what prevents it, the timing thresholds for speed tests,
 * trust editing and saving, and that a throwing check does not stop the loop.
 */
#include "connection/wifi.h"

#include <gtest/gtest.h>

#include "api/call.h"
#include "connection/connect.h"
#include "core/account.h"
#include "core/state.h"
#include "support/fakebackend.h"
#include "support/tempenv.h"

namespace heron {

namespace {

#ifdef _WIN32
// netsh wlan show interfaces, as recorded.
std::string joined(const std::string& name) {
  // The name is followed by a space so the test can check that it is trimmed.
  return "\r\nThere is 1 interface on the system: \r\n\r\n"
         "    Name                   : Wi-Fi\r\n"
         "    Description            : Intel(R) Wi-Fi 6 AX201 160MHz\r\n"
         "    State                  : connected\r\n"
         "    SSID                   : " +
         name +
         " \r\n"
         "    BSSID                  : 3c:84:6a:11:22:33\r\n"
         "    Network type           : Infrastructure\r\n"
         "    Signal                 : 92% \r\n\r\n"
         "    Hosted network status  : Not available\r\n\r\n";
}
const std::string wired = "The Wireless AutoConfig Service (wlansvc) is not running.\r\n";
const std::string searching =
    "\r\nThere is 1 interface on the system: \r\n\r\n    Name                   : Wi-Fi\r\n"
    "    State                  : disconnected\r\n    BSSID                  : 3c:84:6a:11:22:33\r\n";
const std::string twoCards =
    "    Name                   : Wi-Fi\r\n    SSID                   : First Net\r\n"
    "    Name                   : Wi-Fi 2\r\n    SSID                   : Second\r\n";
#else
// iw dev, as recorded.
std::string joined(const std::string& name) {
  return "phy#0\n\tInterface wlp2s0\n\t\tifindex 3\n\t\twdev 0x1\n\t\taddr 3c:84:6a:11:22:33\n"
         "\t\tssid " +
         name + " \n\t\ttype managed\n\t\tchannel 36 (5180 MHz), width: 80 MHz, center1: 5210 MHz\n"
                "\t\ttxpower 22.00 dBm\n";
}
// An empty report is expected to yield no name.
const std::string wired = "";
const std::string searching = "phy#0\n\tInterface wlp2s0\n\t\tifindex 3\n\t\ttype managed\n";
const std::string twoCards = "phy#1\n\tInterface wlan1\n\t\tssid First Net\nphy#0\n\tInterface wlan0\n\t\tssid Second\n";
#endif

}  // namespace

TEST(WifiName, FromTheSystemsReport) {
  struct {
    std::string report, want;
  } cases[] = {
      {joined("CafeNet"), "CafeNet"},
      {joined("Cafe Net 5G"), "Cafe Net 5G"},  // inner spaces stay, the trailing one goes
      {joined("caf\xc3\xa9"), "caf\xc3\xa9"},  // bytes as they come
#ifndef _WIN32
      // iw's escapes: the bytes are the name; bytes that are no UTF-8 stay escaped.
      {joined("Caf\\xc3\\xa9"), "Caf\xc3\xa9"},
      {joined("\\x20lead\\x5cslash"), " lead\\slash"},
      {joined("bad\\xff"), "bad\\xff"},
#endif
      {wired, ""},
      {searching, ""},  // a BSSID line alone is no network
      {twoCards, "First Net"},
  };
  // When a case fails, the raw report is printed with it.
  for (auto& c : cases) EXPECT_EQ(ssidFrom(c.report), c.want) << c.report;
}

namespace {

server srv(const char* id) {
  return server{.ID = id, .City = "Paris", .CC = "FR", .Endpoint = "198.51.100.5", .Port = 51820, .Pubkey = "cHVi",
                .Online = true};
}

// A signed-in, idle, disconnected profile on a network the test names; the
// connects and speed tests the watch starts are recorded.
struct watchRig {
  test::tempProfile prof;
  wifiHooks saved = wifiWatchHooks();
  std::string network;
  int64_t now = 1'800'000'000;
  std::vector<std::string> connects;
  int speedTests = 0;
  // Settled by default, so only the time and state rules decide whether a speed test starts.
  bool settled = true;

  watchRig() {
    auto& h = wifiWatchHooks();
    h.ssid = [this] { return ssidFrom(network); };
    h.connect = [this](const std::string& s) { connects.push_back(s); };
    h.speedTest = [this] { speedTests++; };
    h.now = [this] { return now; };
    h.settled = [this] { return settled; };
    std::lock_guard l(A().mu);
    A().sv.Token = "tok-1";
    A().sv.Server = "fr-1";
    A().sv.Settings.WifiAuto = true;
    // One hour is well under the 43200-second staleness threshold, so speed tests stay out of the
    // connect tests.
    A().sv.Base.At = now - 3600;  // a fresh baseline: no speed test in the way
    A().st.Servers = std::make_shared<const std::vector<server>>(std::vector<server>{srv("fr-1")});
  }
  ~watchRig() { wifiWatchHooks() = saved; }

  std::pair<std::string, bool> shown() {
    std::lock_guard l(A().mu);
    return {A().st.SSID, A().st.HomeWifi};
  }
  void edit(const std::function<void(app&)>& fn) {
    std::lock_guard l(A().mu);
    fn(A());
  }
};

}  // namespace

TEST(WifiWatch, WiredNeverConnects) {
  watchRig r;
  r.network = wired;
  // A stale name in the state must be replaced by empty once the report shows no network.
  r.edit([](app& a) { a.st.SSID = "stale"; });
  wifiCheck();
  EXPECT_EQ(r.shown(), (std::pair<std::string, bool>{"", false}));
  EXPECT_TRUE(r.connects.empty());
}

TEST(WifiWatch, UntrustedNetworkConnectsOnceUntilLeftAndJoinedAgain) {
  watchRig r;
  r.network = joined("CafeNet");
  wifiCheck();
  EXPECT_EQ(r.shown(), (std::pair<std::string, bool>{"CafeNet", false}));
  EXPECT_EQ(r.connects, std::vector<std::string>{"fr-1"});

  // handledSSID is set before connect is called, so the same name is not tried again, whatever the
  // outcome of the connect.
  wifiCheck();  // the automatic connect ran (even had it failed): not again here
  EXPECT_EQ(r.connects.size(), 1u);

  r.network = joined("Other");
  // A name change clears handledSSID, so Other connects, and CafeNet connects again on return:
  // three in all.
  wifiCheck();
  r.network = joined("CafeNet");
  wifiCheck();
  EXPECT_EQ(r.connects.size(), 3u);

  // The user disconnects on CafeNet: nothing more until the name changes.
  noteManualDisconnect();
  wifiCheck();
  // The count stays at 3 until the name changes.
  EXPECT_EQ(r.connects.size(), 3u);
  r.network = wired;
  wifiCheck();
  r.network = joined("CafeNet");
  wifiCheck();
  // Leaving for no network and coming back changes lastSSID twice, which clears handledSSID.
  EXPECT_EQ(r.connects.size(), 4u);
}

TEST(WifiWatch, WhatKeepsItFromConnecting) {
  struct {
    const char* name;
    std::function<void(app&)> setUp;
    bool home;
  } cases[] = {
      {"trusted", [](app& a) { a.sv.Settings.Home = {"Work", "CafeNet"}; }, true},
      {"setting off", [](app& a) { a.sv.Settings.WifiAuto = false; }, false},
      {"signed out", [](app& a) { a.sv.Token.clear(); }, false},
      {"connected", [](app& a) { a.st.Connected = true; }, false},
      {"busy", [](app& a) { a.st.Busy = "Disconnecting\u2026"; }, false},
  };
  for (auto& c : cases) {
    watchRig r;
    r.network = joined("CafeNet");
    r.edit(c.setUp);
    wifiCheck();
    EXPECT_TRUE(r.connects.empty()) << c.name;
    EXPECT_EQ(r.shown().second, c.home) << c.name;
  }

  // Trust is checked with an exact string comparison, so a difference in case counts as an
  // untrusted network.
  watchRig r;  // trust is exact: cafenet is another network
  r.edit([](app& a) { a.sv.Settings.Home = {"CafeNet"}; });
  r.network = joined("cafenet");
  wifiCheck();
  EXPECT_EQ(r.shown(), (std::pair<std::string, bool>{"cafenet", false}));
  EXPECT_EQ(r.connects.size(), 1u);
}

TEST(WifiWatch, EmptyServerListWaitsWithoutMarkingTheNetwork) {
  watchRig r;
  r.edit([](app& a) { a.st.Servers.reset(); });
  r.network = joined("CafeNet");
  // With no server list, connectNow is false and handledSSID stays unset, because it is set only
  // when a connect starts.
  wifiCheck();
  wifiCheck();
  EXPECT_TRUE(r.connects.empty());
  r.edit([](app& a) { a.st.Servers = std::make_shared<const std::vector<server>>(std::vector<server>{srv("fr-1")}); });
  wifiCheck();
  EXPECT_EQ(r.connects.size(), 1u);
}

TEST(WifiWatch, BaselineSpeedTestWhenStaleAtMostEvery30Minutes) {
  // The real rule: not right after a tunnel came or went.
  dropConnections();
  // After dropConnections, the real settled hook must report unsettled.
  EXPECT_FALSE(wifiWatchHooks().settled());

  watchRig r;
  r.network = wired;
  // 43201 seconds is just over the required 43200.
  r.edit([&](app& a) { a.sv.Base.At = r.now - 43201; });
  wifiCheck();
  EXPECT_EQ(r.speedTests, 1);
  // The rule is strictly more than 1800 seconds since the last automatic test.
  r.now += 1800;  // 30 minutes exactly: not yet
  wifiCheck();
  EXPECT_EQ(r.speedTests, 1);
  r.now += 1;
  wifiCheck();
  EXPECT_EQ(r.speedTests, 2);

  // None of these start one.
  struct {
    const char* name;
    std::function<void(app&)> setUp;
  } cases[] = {
      {"fresh baseline", [](app& a) { a.sv.Base.At = a.lastAutoTest; }},
      {"12 hours exactly", [](app& a) { a.sv.Base.At = a.lastAutoTest + 1801 - 43200; }},
      {"signed out", [](app& a) { a.sv.Token.clear(); }},
      {"connected", [](app& a) { a.st.Connected = true; }},
      {"busy", [](app& a) { a.st.Busy = "x"; }},
      {"test running", [](app& a) { a.st.Speed.Running = true; }},
      {"a dead tunnel's block up", [](app& a) { a.st.Blocked = true; }},
      {"tunnel live or just changed", nullptr},
  };
  for (auto& c : cases) {
    watchRig q;
    q.network = wired;
    q.edit([&](app& a) {
      a.sv.Base.At = 0;
      // Just past the half hour, so only the case's own condition can block the test.
      a.lastAutoTest = q.now - 1801;
      if (c.setUp) c.setUp(a);
    });
    q.settled = c.setUp != nullptr;
    wifiCheck();
    EXPECT_EQ(q.speedTests, 0) << c.name;
  }

  // Never with a connect starting on the same check.
  watchRig c;
  c.edit([](app& a) { a.sv.Base.At = 0; });
  c.network = joined("CafeNet");
  // When a connect is due, settled is never consulted and testNow is false.
  wifiCheck();
  EXPECT_EQ(c.connects.size(), 1u);
  EXPECT_EQ(c.speedTests, 0);
}

TEST(WifiWatch, TrustingTheNetworkEditsHomeSavesAndRefreshes) {
  watchRig r;
  test::fakeBackend be;
  r.network = joined("CafeNet");
  r.edit([](app& a) {
    a.sv.Settings.WifiAuto = false;
    // std::erase removes both copies of CafeNet and push_back adds one at the end, giving Work
    // then CafeNet.
    a.sv.Settings.Home = {"CafeNet", "Work", "CafeNet"};
  });
  wifiCheck();
  auto home = [] {
    std::lock_guard l(A().mu);
    return A().sv.Settings.Home;
  };
  setHomeWifi(true);
  EXPECT_EQ(home(), (std::vector<std::string>{"Work", "CafeNet"}));
  int refreshes = be.meCalls;
  // The refresh is expected to reach the fake backend and raise meCalls.
  EXPECT_GE(refreshes, 1);
  {
    std::lock_guard l(A().mu);
    A().sv.Settings.Home.clear();
  }
  // Reloading after clearing the list in memory shows that the edit was saved.
  load();
  EXPECT_EQ(home(), (std::vector<std::string>{"Work", "CafeNet"}));  // written to the account file

  setHomeWifi(false);
  EXPECT_EQ(home(), std::vector<std::string>{"Work"});
  wifiCheck();
  EXPECT_FALSE(r.shown().second);

  // The wired check sets lastSSID to empty, so setHomeWifi skips the edit but still saves and
  // refreshes.
  r.network = wired;  // no network: nothing changes, but it still saves
  wifiCheck();
  setHomeWifi(true);
  EXPECT_EQ(home(), std::vector<std::string>{"Work"});
  EXPECT_GT(be.meCalls, refreshes);
}

TEST(WifiWatch, ACheckThatThrowsLeavesTheNextOneToRun) {
  watchRig r;
  r.network = joined("Home");
  r.edit([](app& a) { a.sv.Settings.Home = {"Home"}; });
  int looks = 0, sleeps = 0;
  struct watchEnd {};
  wifiWatchHooks().ssid = [&] {
    // The first check throws before it publishes anything; caught inside wifiWatch absorbs the
    // throw, and the sleep still follows.
    if (looks++ == 0) throw std::runtime_error("netsh went away");
    return ssidFrom(r.network);
  };
  wifiWatchHooks().sleep = [&](std::chrono::seconds d) {
    EXPECT_EQ(d.count(), 5);
    // Throwing on the second sleep ends the loop after exactly two looks.
    if (++sleeps == 2) throw watchEnd{};
  };
  EXPECT_THROW(wifiWatch(), watchEnd);
  EXPECT_EQ(looks, 2);
  // The second look published the trusted Home network.
  EXPECT_EQ(r.shown(), (std::pair<std::string, bool>{"Home", true}));
}

}  // namespace heron
