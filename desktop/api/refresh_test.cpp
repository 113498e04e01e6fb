#include "api/refresh.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/account.h"
#include "core/state.h"
#include "platform/sys.h"
#include "support/fakebackend.h"
#include "tunnel/beat.h"
#include "ui/bridge.h"

namespace heron {

namespace {

using namespace std::chrono_literals;

json node(const char* id, const char* cc, bool online = true, const char* pub = "cHVi", const char* ep = "198.51.100.5") {
  return {{"id", id}, {"city", std::string("City ") + id}, {"country", "X"}, {"cc", cc}, {"endpoint", ep},
          {"port", 51820}, {"pubkey", pub}, {"online", online}, {"load", 10}};
}

void signIn(const std::string& token = "tok-1") {
  std::lock_guard l(A().mu);
  A().sv.Token = token;
  A().sv.Email = "me@example.com";
}

void liveBeat(const std::string& server, int64_t since = 1000) {
  writeBeat(beat{.PID = 9, .Server = server, .Since = since, .Beat = unixNow(), .RX = 700, .TX = 300, .HS = unixNow()},
            A().P.beat);
}

view state() {
  std::lock_guard l(A().mu);
  return A().st;
}

// The refresher's clock in these tests: a pause ends on a kick or the stop
// as the real one does, but its time passes only when the test moves it.
struct movedClock {
  refreshHooks saved = refresherHooks();
  std::mutex mu;
  std::condition_variable cv;
  int64_t unixTime = 1'750'000'000;
  std::vector<std::chrono::milliseconds> pauses;  // one for each pause begun
  std::chrono::milliseconds left{};
  bool over = false;  // the pause under way has run its time

  movedClock() {
    refresherHooks().now = [this] {
      std::lock_guard l(mu);
      return unixTime;
    };
    // A kick or the stop ends it too. Looked at in short real steps rather
    // than woken through the stop token: under MinGW's runtime a stop
    // requested from another thread was seen not to wake a waiting
    // condition_variable_any.
    refresherHooks().wait = [this](std::chrono::milliseconds d, std::stop_token st) {
      {
        std::lock_guard l(mu);
        pauses.push_back(d);
        left = d;
        over = false;
      }
      cv.notify_all();
      for (;;) {
        {
          std::lock_guard l(mu);
          if (over || st.stop_requested()) return;
        }
        if (A().kick.wait(20ms, st)) return;
      }
    };
  }
  ~movedClock() { refresherHooks() = saved; }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard l(mu);
    unixTime += std::chrono::duration_cast<std::chrono::seconds>(d).count();
    if ((left -= d) <= 0ms) over = true;
  }
  // Waits until the refresher has begun n pauses; false when it has not
  // after 60 s of real time.
  bool paused(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 60s, [&] { return pauses.size() >= n; });
  }
};

}  // namespace

struct Refresh : ::testing::Test {
  test::tempProfile prof;
  test::fakeBackend be;
  movedClock clk;
  void SetUp() override {
    be.me = {{"user", {{"email", "Me@Example.com"}}},
             {"quota", {{"plan", "Plus"}}},
             {"prefs", {{"dns", "9.9.9.9"}, {"lan", true}}},
             {"nodes", json::array({node("us-1", "US"), node("off", "US", false), node("nokey", "US", true, ""),
                                    node("noep", "DE", true, "cHVi", ""), node("de-1", "DE")})}};
  }
};

TEST_F(Refresh, SignedInFillsTheAccount) {
  signIn();
  refresh();
  view v = state();
  EXPECT_TRUE(v.SignedIn);
  EXPECT_EQ(v.Email, "Me@Example.com");
  EXPECT_EQ(v.Plan, "Plus");
  ASSERT_TRUE(v.Servers);
  std::vector<std::string> ids;
  for (auto& s : *v.Servers) ids.push_back(s.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"us-1", "de-1"}));
  EXPECT_EQ(v.Block, "malware");
  EXPECT_TRUE(v.LocalNet);  // from the lan preference
  EXPECT_EQ(v.IP, "198.51.100.20");
  EXPECT_FALSE(v.Connected);
  ASSERT_TRUE(v.DirectSight);
  EXPECT_EQ(v.DirectSight->IP, "198.51.100.20");
  EXPECT_EQ(v.DirectSight->At, clk.unixTime);
  ASSERT_TRUE(v.Usage);
  EXPECT_EQ(v.Usage->size(), 7u);
}

TEST_F(Refresh, SignedOutAsksOnlyWhoami) {
  {
    std::lock_guard l(A().mu);
    A().st.DirectSight = siteObservation{.IP = "198.51.100.1"};
  }
  refresh();
  view v = state();
  EXPECT_FALSE(v.SignedIn);
  EXPECT_EQ(be.meCalls, 0);
  EXPECT_EQ(v.IP, "198.51.100.20");
  EXPECT_FALSE(v.DirectSight);  // a new account never sees the old readings
  EXPECT_FALSE(v.Servers);
  for (auto& r : be.srv.requests()) EXPECT_FALSE(r.has("Authorization")) << r.path;
}

TEST_F(Refresh, BackendDownWhileConnected) {
  signIn();
  refresh();
  liveBeat("de-1");
  test::setEnv("HERON_API", "http://127.0.0.1:" + std::to_string(test::TestServer::freePort()));
  refresh();
  view v = state();
  EXPECT_TRUE(v.Connected);
  EXPECT_EQ(v.Server, "de-1");  // the heartbeat's server wins over the saved choice
  EXPECT_EQ(v.Since, 1000);
  EXPECT_EQ(v.RX, 700);
  EXPECT_EQ(v.TX, 300);
  EXPECT_EQ(v.Via, "");
  EXPECT_EQ(v.IP, "");
  EXPECT_FALSE(v.Verified);
  ASSERT_TRUE(v.Servers);
  EXPECT_EQ(v.Servers->size(), 2u);  // kept from the last good reply
  EXPECT_EQ(v.Plan, "Plus");
}

TEST_F(Refresh, ATunnelThatEndedByItselfSaysWhy) {
  signIn();
  liveBeat("de-1");
  refresh();
  ASSERT_TRUE(state().Connected);
  auto ended = [](const std::string& busy) {
    {
      std::lock_guard l(A().mu);
      A().st.Connected = true;
      A().st.Error.clear();
      A().st.Busy = busy;
    }
    writeBeat(beat{.PID = 9, .Beat = unixNow(), .Error = "the Tarn adapter was removed; connect again"}, A().P.beat);
    refresh();
    return state();
  };
  view v = ended("");
  EXPECT_FALSE(v.Connected);
  EXPECT_EQ(v.Error, "The tunnel stopped: the Tarn adapter was removed; connect again");
  // Its own disconnect already under way: nothing to tell.
  v = ended("Disconnecting\u2026");
  EXPECT_FALSE(v.Connected);
  EXPECT_EQ(v.Error, "");
  // Not connected before: an old error heartbeat is no news either.
  {
    std::lock_guard l(A().mu);
    A().st.Busy.clear();
  }
  refresh();
  EXPECT_EQ(state().Error, "");
}

TEST_F(Refresh, VerifiedWhenTrafficArrivesThroughTheServer) {
  signIn();
  liveBeat("us-1");
  be.who["via"] = "us-1";
  be.who["ip"] = "203.0.113.50";
  refresh();
  view v = state();
  EXPECT_TRUE(v.Verified);
  ASSERT_TRUE(v.VPNSight);
  EXPECT_EQ(v.VPNSight->IP, "203.0.113.50");
  EXPECT_FALSE(v.DirectSight);
}

TEST_F(Refresh, NoReadingWhileBusy) {
  signIn();
  setBusy("Digging the tunnel to Portland\u2026", "");
  refresh();
  EXPECT_FALSE(state().DirectSight);
}

// The tunnel comes up (or goes down) while the refresh waits for the backend:
// the refresh must show the heartbeat as it is when it writes, and keep the
// observation, which may have gone either way, as neither reading.
TEST_F(Refresh, HeartbeatChangingDuringTheRequests) {
  struct Case {
    const char* name;
    bool liveAtStart;
    bool liveAtEnd;
  } cases[] = {{"a connect finished meanwhile", false, true}, {"the tunnel went down meanwhile", true, false}};
  for (auto& c : cases) {
    test::tempProfile fresh;
    signIn();
    if (c.liveAtStart) liveBeat("us-1");
    be.during = [&](const std::string& path) {
      if (path != "/api/me") return;
      if (c.liveAtEnd) {
        liveBeat("de-1", 1234);
        std::lock_guard l(A().mu);  // as the connect flow does when it sees the handshake
        A().st.Connected = true;
        A().st.Since = 1234;
        A().st.Via = "de-1";  // and as the verification's own refresh found it
        A().st.Verified = true;
      } else {
        std::filesystem::remove(A().P.beat);
      }
    };
    refresh();
    be.during = nullptr;
    view v = state();
    EXPECT_EQ(v.Connected, c.liveAtEnd) << c.name;
    EXPECT_EQ(v.Since, c.liveAtEnd ? 1234 : 0) << c.name;
    EXPECT_EQ(v.RX, c.liveAtEnd ? 700 : 0) << c.name;
    EXPECT_EQ(v.Server, c.liveAtEnd ? "de-1" : "") << c.name;
    EXPECT_FALSE(v.DirectSight) << c.name;
    EXPECT_FALSE(v.VPNSight) << c.name;
    // The backend's answer went out before the change: it neither undoes a
    // verification nor stands for the new path.
    EXPECT_EQ(v.Verified, c.liveAtEnd) << c.name;
  }
}

// A service still waiting for its first handshake carries nothing yet.
TEST_F(Refresh, ConnectedOnlyOnceTheTunnelHasShaken) {
  signIn();
  be.who["via"] = "us-1";
  for (int64_t hs : {int64_t(0), unixNow()}) {
    writeBeat(beat{.PID = 9, .Server = "us-1", .Since = 1000, .Beat = unixNow(), .HS = hs}, A().P.beat);
    refresh();
    EXPECT_EQ(state().Connected, hs != 0) << hs;
    EXPECT_EQ(state().Verified, hs != 0) << hs;
    EXPECT_EQ(snapshot().Connected, hs != 0) << hs;
  }
}

TEST_F(Refresh, UnauthorizedSignsOutInMemoryOnly) {
  signIn();
  save();
  auto before = sys::readFile(A().P.account);
  liveBeat("us-1");
  be.meStatus = 401;
  refresh();
  view v = state();
  EXPECT_FALSE(v.SignedIn);
  {
    std::lock_guard l(A().mu);
    EXPECT_EQ(A().sv.Token, "");
  }
  EXPECT_EQ(sys::readFile(A().P.account), before);  // the file keeps the token until the next save
  EXPECT_TRUE(v.Connected);                           // the tunnel is not touched
  EXPECT_TRUE(readBeat().second);
  EXPECT_FALSE(v.DirectSight || v.VPNSight);
}

TEST_F(Refresh, OtherFailuresKeepTheAccount) {
  signIn();
  refresh();
  be.meStatus = 500;
  refresh();
  view v = state();
  EXPECT_TRUE(v.SignedIn);
  ASSERT_TRUE(v.Servers);
  EXPECT_EQ(v.Servers->size(), 2u);
}

TEST_F(Refresh, LocalNetworkRule) {
  struct Case {
    const char* saved;
    json lan;  // null: absent
    bool want;
  } cases[] = {
      {"", nullptr, false}, {"", true, true},    {"", false, false}, {"", "true", false},
      {"on", false, true},  {"off", true, false}, {"maybe", true, true},
  };
  signIn();
  for (auto& c : cases) {
    json prefs = json::object();
    if (!c.lan.is_null()) prefs["lan"] = c.lan;
    be.me["prefs"] = prefs;
    {
      std::lock_guard l(A().mu);
      A().sv.Settings.LocalNet = c.saved;
    }
    refresh();
    EXPECT_EQ(state().LocalNet, c.want) << c.saved << " " << c.lan.dump();
  }
}

// Kicks that come while a refresh waits for the backend give one more
// refresh, not one each; then the refresher rests for its 5 seconds.
TEST_F(Refresh, KicksDuringOneSlowRefreshGiveOneMore) {
  signIn();
  int seen = 0;
  be.during = [&](const std::string& path) {
    if (path == "/api/me" && seen++ == 0)
      for (int i = 0; i < 3; i++) A().kick.send();
  };
  {
    std::jthread t(refresher);
    ASSERT_TRUE(clk.paused(2));
    EXPECT_EQ(be.meCalls, 2);
    clk.advance(5s);
    ASSERT_TRUE(clk.paused(3));
    EXPECT_EQ(be.meCalls, 3);
  }
  be.during = nullptr;
  EXPECT_EQ(clk.pauses, std::vector<std::chrono::milliseconds>(3, 5s));
}

// A refresh that throws (here its clock, once) ends only itself: the
// refresher rests and refreshes again.
TEST_F(Refresh, ARefreshThatThrowsLeavesTheNextOneToRun) {
  signIn();
  auto now = refresherHooks().now;
  std::atomic<int> reads{0};
  refresherHooks().now = [&] {
    if (reads++ == 0) throw std::runtime_error("clock");
    return now();
  };
  {
    std::jthread t(refresher);
    ASSERT_TRUE(clk.paused(1));
    clk.advance(5s);
    ASSERT_TRUE(clk.paused(2));
  }
  EXPECT_GE(reads.load(), 2);
  EXPECT_EQ(be.meCalls, 2);
  EXPECT_TRUE(state().DirectSight.has_value());
}

}  // namespace heron
