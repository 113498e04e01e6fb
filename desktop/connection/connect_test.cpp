#include "connection/connect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "api/signin.h"
#include "core/account.h"
#include "core/state.h"
#include "core/tasks.h"
#include "platform/sys.h"
#include "support/fakebackend.h"
#include "support/tempenv.h"
#include "tunnel/beat.h"
#include "tunnel/spec.h"

namespace heron {

namespace {

server srv(const char* id, const char* cc, int64_t load, const char* city = "Paris") {
  return server{.ID = id, .City = city, .Country = "X", .CC = cc, .Endpoint = "198.51.100.5", .Port = 51820,
                .Pubkey = "cHVi", .Online = true, .Load = load};
}

void setServers(std::vector<server> list) {
  std::lock_guard l(A().mu);
  if (list.empty())
    A().st.Servers.reset();
  else
    A().st.Servers = std::make_shared<const std::vector<server>>(std::move(list));
}

view flowState() {
  std::lock_guard l(A().mu);
  return A().st;
}

std::string savedServer() {
  std::lock_guard l(A().mu);
  return A().sv.Server;
}

// A signed-in profile with one server, a scripted backend and a fake service
// layer whose calls are counted; waiting never sleeps.
struct rig {
  test::tempProfile prof;
  test::fakeBackend be;
  int svcState = 1;
  int starts = 0, stops = 0, polls = 0;
  std::mutex waitMu;  // background tasks wait too
  std::vector<std::chrono::milliseconds> waits;
  Error startErr, stopErr, setupErr;
  bool setupNeeded = false;
  bool wintun = true;
  std::string busyAtSetup, busyAtStart;
  std::function<void()> onStart;

  rig() {
    speedTestHook() = nullptr;  // no real speed test after a faked connect
    {
      std::lock_guard l(A().mu);
      A().sv.Token = "tok-1";
      A().sv.Email = "me@example.com";
    }
    setServers({srv("fr-1", "FR", 10)});
    A().deviceReady = 1;
    A().setupChecked = 1;
    auto& h = hooks();
    h.haveWintun = [this] { return wintun; };
    h.setupNeeded = [this] { return setupNeeded; };
    h.runSetup = [this] {
      busyAtSetup = flowState().Busy;
      return setupErr;
    };
    h.serviceState = [this] { return svcState; };
    h.stopService = [this] {
      stops++;
      return stopErr;
    };
    h.startService = [this] {
      starts++;
      busyAtStart = flowState().Busy;
      if (startErr) return startErr;
      if (onStart) onStart();
      return Error{};
    };
    h.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard l(waitMu);
      waits.push_back(d);
      if (d == std::chrono::milliseconds(100)) polls++;
    };
  }
  ~rig() {
    waitTasks();
    hooks() = realTunnelHooks();
    speedTestHook() = nullptr;
  }
  bool specExists() const { return std::filesystem::exists(A().P.spec); }
  // A service that beats without a handshake until it is stopped.
  void serviceWithoutHandshake() {
    onStart = [this] {
      svcState = 4;
      writeBeat(beat{.PID = 2, .Server = "fr-1", .Since = 1, .Beat = unixNow()}, A().P.beat);
    };
    hooks().stopService = [this] {
      stops++;
      svcState = 1;
      std::filesystem::remove(A().P.beat);
      return Error{};
    };
  }
};

}  // namespace

TEST(PickServer, Choice) {
  struct tc {
    const char* name;
    std::vector<server> list;
    std::string want;
    std::string expect;
  };
  std::vector<tc> cases = {
      {"other country never wins by load", {srv("de-a", "DE", 10), srv("fr", "FR", 5)}, "", "de-a"},
      {"least-loaded US",
       {srv("de-a", "DE", 5), srv("us-a", "US", 50), srv("de-b", "DE", 1), srv("us-b", "US", 20)},
       "",
       "us-b"},
      {"equal US loads keep the earlier", {srv("us-a", "US", 7), srv("us-b", "US", 7)}, "", "us-a"},
      {"least-loaded of the first country",
       {srv("de-a", "DE", 9), srv("nl", "NL", 1), srv("de-b", "DE", 3)},
       "",
       "de-b"},
      {"want matches", {srv("us-a", "US", 1), srv("de-a", "DE", 90)}, "de-a", "de-a"},
      {"want unknown falls back", {srv("de-a", "DE", 5), srv("us-a", "US", 50)}, "gone", "us-a"},
      {"empty want skips an id", {srv("x", "DE", 5), srv("y", "US", 50)}, "", "y"},
      {"empty want matches an empty id", {srv("us-a", "US", 1), srv("", "DE", 90)}, "", ""},
      {"empty list", {}, "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::tempProfile prof;
    setServers(c.list);
    auto got = pickServer(c.want);
    if (c.list.empty()) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->ID, c.expect);
  }
}

TEST(ConnectFlow, FailuresStopAtTheirStep) {
  const std::string busyAtSetup = "One-time setup: approve Windows\u2019 prompt\u2026";
  struct tc {
    const char* name;
    std::function<void(rig&)> arrange;
    std::string error;  // exact, or a prefix when prefixOnly
    std::function<void(rig&)> check;
    bool prefixOnly = false;
  };
  std::vector<tc> cases = {
      {"wintun missing",
       [](rig& r) {
         r.wintun = false;
         std::lock_guard l(A().mu);
         A().st.PausedUntil = 12345;
       },
       "wintun.dll is missing. Keep it in the same folder as HeronVPN.exe.",
       [](rig& r) {
         EXPECT_EQ(flowState().PausedUntil, 0);  // the pause was cancelled first
         EXPECT_EQ(A().pauseGen.load(), 1);
         EXPECT_EQ(r.be.meCalls, 0);
         EXPECT_EQ(r.starts, 0);
       }},
      {"no servers after the refresh", [](rig&) { setServers({}); },
       "No Tarn servers are online right now. Try again in a minute.",
       [](rig& r) {
         EXPECT_EQ(r.be.meCalls, 1);
         EXPECT_EQ(r.starts, 0);
       }},
      {"device registration fails",
       [](rig& r) {
         A().deviceReady = 0;
         r.be.devicesStatus = 500;
       },
       "no room",
       [](rig& r) {
         EXPECT_EQ(A().deviceReady.load(), 0);
         EXPECT_EQ(r.starts, 0);
       }},
      {"set-up refused",
       [](rig& r) {
         A().setupChecked = 0;
         r.setupNeeded = true;
         r.setupErr = Error("Windows didn\u2019t get permission to finish setup.");
       },
       "Windows didn\u2019t get permission to finish setup.",
       [busyAtSetup](rig& r) {
         EXPECT_EQ(r.busyAtSetup, busyAtSetup);
         EXPECT_EQ(A().setupChecked.load(), 0);
         EXPECT_EQ(r.starts, 0);
       }},
      {"stop times out",
       [](rig& r) {
         r.svcState = 4;
         r.stopErr = Error("the tunnel is taking a while to stop");
       },
       "the tunnel is taking a while to stop",
       [](rig& r) {
         EXPECT_EQ(r.stops, 1);
         EXPECT_EQ(r.starts, 0);
         EXPECT_FALSE(r.specExists());
       }},
      {"spec write fails", [](rig&) { std::filesystem::remove_all(A().P.shared); },
       "Couldn\u2019t write the tunnel settings: ",
       [](rig& r) {
         EXPECT_GT(flowState().Error.size(), std::string("Couldn\u2019t write the tunnel settings: ").size());
         EXPECT_EQ(r.starts, 0);
       },
       true},
      {"service fails to start", [](rig& r) { r.startErr = Error("access denied"); },
       "The tunnel didn\u2019t start: access denied",
       [](rig& r) {
         EXPECT_EQ(r.busyAtStart, "Digging the tunnel to Paris\u2026");
         EXPECT_FALSE(r.specExists());
         EXPECT_EQ(savedServer(), "");
       }},
      {"heartbeat error ends within one poll",
       [](rig& r) {
         r.onStart = [] {
           writeBeat(beat{.PID = 3, .Beat = unixNow(), .Error = "no server named fr-1"}, A().P.beat);
         };
       },
       "The tunnel didn\u2019t start: no server named fr-1",
       [](rig& r) {
         EXPECT_EQ(r.polls, 1);
         EXPECT_FALSE(r.specExists());
         EXPECT_FALSE(flowState().Connected);
       }},
      {"no handshake: notes are passed on, the service keeps running",
       [](rig& r) {
         A().deviceReady = 0;
         r.onStart = [] {
           writeBeat(beat{.PID = 3, .Server = "fr-1", .Since = 5, .Beat = unixNow(), .Notes = "no reply from peer"},
                     A().P.beat);
         };
       },
       "The Paris server isn\u2019t answering yet. If it stays this way, your network may block the tunnel (UDP port "
       "51820); press Disconnect to switch it off. (Tunnel says: no reply from peer)",
       [](rig& r) {
         EXPECT_EQ(r.polls, 100);
         EXPECT_EQ(r.stops, 0);
         EXPECT_EQ(A().deviceReady.load(), 0);  // was set by the device check, cleared by the time-out
         EXPECT_FALSE(r.specExists());
         EXPECT_EQ(savedServer(), "fr-1");
         EXPECT_TRUE(flowState().Busy.empty());
       }},
      {"stale heartbeat without notes keeps polling to the end",
       [](rig& r) {
         r.onStart = [] { writeBeat(beat{.PID = 3, .Since = 5, .Beat = unixNow() - 60, .HS = 9}, A().P.beat); };
       },
       "The Paris server isn\u2019t answering yet. If it stays this way, your network may block the tunnel (UDP port "
       "51820); press Disconnect to switch it off.",
       [](rig& r) {
         EXPECT_EQ(r.polls, 100);
         EXPECT_FALSE(flowState().Connected);
       }},
      {"heartbeat with a handshake from far ahead is no tunnel",
       [](rig& r) {
         r.onStart = [] {
           writeBeat(beat{.PID = 3, .Since = 5, .Beat = INT64_MAX, .RX = 123456, .HS = 1797562000}, A().P.beat);
         };
       },
       "The Paris server isn\u2019t answering yet. If it stays this way, your network may block the tunnel (UDP port "
       "51820); press Disconnect to switch it off.",
       [](rig& r) {
         EXPECT_EQ(r.polls, 100);
         EXPECT_FALSE(flowState().Connected);
       }},
  };
#ifndef _WIN32
  // The service writes as root; a live one planted by another account, with
  // the service refusing the spec, must not read as connected.
  cases.push_back({"live heartbeat of another account is no tunnel",
                   [](rig& r) {
                     r.onStart = [] {
                       writeBeat(beat{.PID = 3, .Since = 5, .Beat = unixNow(), .RX = 123456, .HS = 1797562000},
                                 A().P.beat);
                       ASSERT_EQ(chown(A().P.beat.c_str(), 65534, 65534), 0);
                     };
                   },
                   "The Paris server isn\u2019t answering yet. If it stays this way, your network may block the tunnel "
                   "(UDP port 51820); press Disconnect to switch it off.",
                   [](rig& r) {
                     EXPECT_EQ(r.polls, 100);
                     EXPECT_FALSE(flowState().Connected);
                   }});
#endif
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig r;
    c.arrange(r);
    doConnect("");
    view v = flowState();
    if (c.prefixOnly)
      EXPECT_EQ(v.Error.rfind(c.error, 0), 0u) << v.Error;
    else
      EXPECT_EQ(v.Error, c.error);
    EXPECT_EQ(v.Busy, "");
    c.check(r);
  }
}

TEST(ConnectFlow, HandshakeConnects) {
  rig r;
  A().deviceReady = 0;  // the real device check runs against the fake backend
  setServers({srv("de-1", "DE", 5, "Berlin"), srv("us-1", "US", 30, "Dallas"), srv("us-2", "US", 10, "Miami")});
  r.be.who["via"] = "us-2";
  int speedRuns = 0;
  speedTestHook() = [&] { speedRuns++; };
  // An earlier tunnel still beating: it is stopped and its heartbeat removed.
  writeBeat(beat{.PID = 1, .Server = "de-1", .Since = 1, .Beat = unixNow(), .HS = unixNow()}, A().P.beat);
  tunnelSpec written;
  bool oldBeatGone = false;
  r.onStart = [&] {
    oldBeatGone = !std::filesystem::exists(A().P.beat);
    std::ifstream f(A().P.spec);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (auto s = parseSpec(text)) written = *s;
    writeBeat(beat{.PID = 2, .Server = "us-2", .Since = 777, .Beat = unixNow(), .HS = unixNow()}, A().P.beat);
  };

  doConnect("gone");  // no longer listed: the automatic choice

  view v = flowState();
  EXPECT_EQ(v.Error, "");
  EXPECT_EQ(v.Busy, "");
  EXPECT_TRUE(v.Connected);
  EXPECT_EQ(v.Since, 777);
  EXPECT_GE(v.ConnectMs, 0);
  EXPECT_EQ(r.stops, 1);
  EXPECT_TRUE(oldBeatGone);
  EXPECT_EQ(written.Server, "us-2");
  EXPECT_EQ(written.City, "Miami");
  EXPECT_EQ(r.busyAtStart, "Digging the tunnel to Miami\u2026");
  EXPECT_FALSE(r.specExists());
  EXPECT_EQ(savedServer(), "us-2");
  EXPECT_EQ(A().deviceReady.load(), 1);
  EXPECT_EQ(A().setupChecked.load(), 1);

  waitTasks();
  EXPECT_EQ(speedRuns, 1);
  EXPECT_NE(std::find(r.waits.begin(), r.waits.end(), std::chrono::milliseconds(1500)), r.waits.end());
  EXPECT_TRUE(flowState().Verified);  // the backend saw us arrive through us-2

  // The saved choice reached the account file.
  {
    std::lock_guard l(A().mu);
    A().sv.Server.clear();
  }
  load();
  EXPECT_EQ(savedServer(), "us-2");
}

// A disconnect that lands while a connect is still on its way has the last
// word: the connect starts nothing more and takes down what it started.
TEST(Disconnect, OvertakesAConnectUnderWay) {
  for (bool duringHandshakeWait : {false, true}) {
    SCOPED_TRACE(duringHandshakeWait ? "during the handshake wait" : "during the set-up");
    rig r;
    bool disconnected = false;
    auto disconnect = [&] {
      if (disconnected) return;
      disconnected = true;
      doDisconnect();
    };
    r.serviceWithoutHandshake();
    if (duringHandshakeWait) {
      hooks().sleep = [&](std::chrono::milliseconds d) {
        if (d == std::chrono::milliseconds(100) && ++r.polls == 3) disconnect();
      };
    } else {
      r.setupNeeded = true;
      A().setupChecked = 0;
      hooks().runSetup = [&] {
        disconnect();
        return Error{};
      };
    }

    doConnect("fr-1");

    view v = flowState();
    EXPECT_TRUE(disconnected);
    EXPECT_EQ(r.starts, duringHandshakeWait ? 1 : 0);
    EXPECT_EQ(r.svcState, 1);
    EXPECT_FALSE(readBeat().second);
    EXPECT_FALSE(v.Connected);
    EXPECT_EQ(v.Busy, "");
    EXPECT_EQ(v.Error, "");
    EXPECT_FALSE(r.specExists());
    EXPECT_LE(r.polls, 3);
  }
}

TEST(Disconnect, SignOutAlsoOvertakesAConnectUnderWay) {
  rig r;
  r.serviceWithoutHandshake();
  bool signedOut = false;
  hooks().sleep = [&](std::chrono::milliseconds d) {
    if (d == std::chrono::milliseconds(100) && ++r.polls == 2 && !signedOut) {
      signedOut = true;
      doLogout();
    }
  };
  doConnect("fr-1");
  view v = flowState();
  EXPECT_TRUE(signedOut);
  EXPECT_EQ(r.svcState, 1);
  EXPECT_FALSE(readBeat().second);
  EXPECT_FALSE(v.Connected);
  EXPECT_FALSE(r.specExists());
  EXPECT_LE(r.polls, 2);
  std::lock_guard l(A().mu);
  EXPECT_EQ(A().sv.Token, "");
}

TEST(Disconnect, NothingRunningStopsNothing) {
  rig r;
  {
    std::lock_guard l(A().mu);
    A().lastSSID = "Cafe";
    A().st.Error = "old";
  }
  doDisconnect();
  view v = flowState();
  EXPECT_EQ(r.stops, 0);
  EXPECT_EQ(r.be.meCalls, 1);
  EXPECT_EQ(v.Busy, "");
  EXPECT_EQ(v.Error, "");
  std::lock_guard l(A().mu);
  EXPECT_EQ(A().handledSSID, "Cafe");
}

TEST(Disconnect, StopFailureIsShownAfterTheRefresh) {
  rig r;
  r.svcState = 4;
  r.stopErr = Error("the tunnel is taking a while to stop");
  doDisconnect();
  view v = flowState();
  EXPECT_EQ(r.stops, 1);
  EXPECT_EQ(r.be.meCalls, 1);
  EXPECT_EQ(v.Busy, "");
  EXPECT_EQ(v.Error, "the tunnel is taking a while to stop");
}

// A tunnel that died left its heartbeat and its block: a disconnect or a
// sign-out has the service undo them, with the stop marker and no description.
TEST(Disconnect, LiftsWhatADeadTunnelLeft) {
  enum class svc { undoes, saysWhy, doesNothing };
  struct tc {
    const char* name;
    svc service;
    bool signOut;
    std::string error;
    bool blocked;
  };
  const std::string failed = "Couldn\u2019t lift what the stopped tunnel left: ";
  std::vector<tc> cases = {
      {"disconnect", svc::undoes, false, "", false},
      {"sign-out", svc::undoes, true, "", false},
      {"the service says why it could not", svc::saysWhy, false, failed + "the firewall can\u2019t be changed", false},
      {"the service leaves it all", svc::doesNothing, false,
       failed + "the tunnel service didn\u2019t finish. Restarting this computer lifts it too.", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig r;
    auto& P = A().P;
    writeBeat(beat{.PID = 7, .Server = "fr-1", .Since = 1, .Beat = unixNow() - 30, .Notes = "firewall up"}, P.beat);
    ASSERT_FALSE(sys::writeFile(P.spec, "{}", 0600));  // a description must not become a tunnel
    {
      std::lock_guard l(A().mu);
      A().st.Blocked = true;
      A().st.Error = "The tunnel stopped unexpectedly.";
    }
    bool markerSeen = false, specSeen = true;
    r.onStart = [&] {
      markerSeen = std::filesystem::exists(P.stop);
      specSeen = std::filesystem::exists(P.spec);
      if (c.service == svc::undoes) {
        std::filesystem::remove(P.stop);
        std::filesystem::remove(P.beat);
      } else if (c.service == svc::saysWhy) {
        std::filesystem::remove(P.stop);
        writeBeat(beat{.PID = 8, .Beat = unixNow(), .Error = "the firewall can\u2019t be changed"}, P.beat);
      }
    };
    if (c.signOut)
      doLogout();
    else
      doDisconnect();
    view v = flowState();
    EXPECT_EQ(r.starts, 1);
    EXPECT_EQ(r.stops, 0);
    EXPECT_TRUE(markerSeen);
    EXPECT_FALSE(specSeen);
    EXPECT_FALSE(std::filesystem::exists(P.stop));  // none left for a later start
    EXPECT_EQ(v.Error, c.error);
    EXPECT_EQ(v.Blocked, c.blocked);
    EXPECT_EQ(v.Busy, "");
    // The wait is bounded: about 10 s of quarter seconds.
    EXPECT_LE(std::count(r.waits.begin(), r.waits.end(), std::chrono::milliseconds(250)), 40);
  }
}

// A connect's own service start undoes the dead tunnel's record: no extra
// start, and the block is no longer shown.
TEST(ConnectFlow, ClearsADeadTunnelsBlock) {
  rig r;
  auto& P = A().P;
  writeBeat(beat{.PID = 7, .Server = "fr-1", .Since = 1, .Beat = unixNow() - 30, .Notes = "firewall up"}, P.beat);
  {
    std::lock_guard l(A().mu);
    A().st.Blocked = true;
  }
  bool marker = true;
  r.onStart = [&] {
    marker = std::filesystem::exists(P.stop);
    writeBeat(beat{.PID = 2, .Server = "fr-1", .Since = 9, .Beat = unixNow(), .HS = unixNow()}, P.beat);
  };
  doConnect("fr-1");
  view v = flowState();
  EXPECT_TRUE(v.Connected);
  EXPECT_FALSE(v.Blocked);
  EXPECT_EQ(r.starts, 1);
  EXPECT_FALSE(marker);
}

// The message of a server that never answers is up, and the flow over (the
// companion shows busy until it is), before the refresh that follows, which
// may wait out its limit on a tunnel that carries nothing.
TEST(ConnectFlow, NoAnswerIsToldBeforeTheRefresh) {
  rig r;
  r.serviceWithoutHandshake();
  std::atomic<bool> started{false};
  r.onStart = [&, start = r.onStart] {
    start();
    started = true;
  };
  test::heldReplies held;
  std::atomic<bool> answered{false};
  // No request runs during the handshake wait: the first after the start is the refresh's.
  r.be.during = [&](const std::string& path) {
    if (path != "/api/me" || !started) return;
    held.hold();
    answered = true;
  };
  doConnect("fr-1");
  ASSERT_TRUE(held.holding());
  EXPECT_FALSE(answered);  // the refresh is still waiting
  view v = flowState();
  held.release();
  EXPECT_EQ(v.Busy, "");
  EXPECT_EQ(v.Error.rfind("The Paris server isn\u2019t answering yet.", 0), 0u) << v.Error;
}

#ifndef _WIN32
// The user can write the shared folder: a link in the folder's place leads
// the flow's removals nowhere.
TEST(ConnectFlow, RemovalsFollowNoLinkInTheSharedFoldersPlace) {
  rig r;
  auto& P = A().P;
  const std::filesystem::path elsewhere = r.prof.root / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  ASSERT_FALSE(sys::writeFile(elsewhere / "tunnel.json", "kept", 0600));
  std::filesystem::remove_all(P.shared);
  std::filesystem::create_directory_symlink(elsewhere, P.shared);
  r.startErr = Error("no service");
  doConnect("fr-1");
  EXPECT_EQ(sys::readFile(elsewhere / "tunnel.json"), "kept");
}
#endif

}  // namespace heron
