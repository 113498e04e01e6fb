#include "connection/pause.h"

#include <gtest/gtest.h>

#include "connection/connect.h"
#include "core/state.h"
#include "support/tempenv.h"

namespace heron {

namespace {

using namespace std::chrono_literals;

// Records what a pause drives; timers are kept and fired by the test.
struct pauseRig {
  test::tempProfile prof;
  pauseHooks saved = pausingHooks();
  int disconnects = 0;
  std::vector<std::string> connects;
  std::vector<std::pair<std::chrono::seconds, std::function<void()>>> timers;

  pauseRig() {
    auto& h = pausingHooks();
    h.disconnect = [this] {
      disconnects++;
      std::lock_guard l(A().mu);
      A().st.Connected = false;
    };
    h.connect = [this](const std::string& s) {
      cancelPause();  // as every connect does
      connects.push_back(s);
      std::lock_guard l(A().mu);
      A().st.Connected = true;
    };
    h.after = [this](std::chrono::seconds d, std::function<void()> fn) { timers.emplace_back(d, std::move(fn)); };
    std::lock_guard l(A().mu);
    A().sv.Server = "fr-1";
    A().st.Connected = true;
  }
  ~pauseRig() { pausingHooks() = saved; }

  int64_t pausedUntil() {
    std::lock_guard l(A().mu);
    return A().st.PausedUntil;
  }
};

}  // namespace

TEST(Pause, LengthIsOneTo120MinutesElse15) {
  struct {
    int64_t minutes, seconds;
  } cases[] = {{15, 900}, {1, 60}, {120, 7200}, {0, 900}, {-5, 900}, {121, 900}, {int64_t(1) << 40, 900}};
  for (auto& c : cases) EXPECT_EQ(pauseLength(c.minutes).count(), c.seconds) << c.minutes;
}

TEST(Pause, DisconnectsThenReconnectsToTheSameServer) {
  pauseRig r;
  int64_t before = unixNow();
  doPause(15);
  EXPECT_EQ(r.disconnects, 1);
  EXPECT_GE(r.pausedUntil(), before + 900);
  EXPECT_LE(r.pausedUntil(), unixNow() + 900);
  ASSERT_EQ(r.timers.size(), 1u);
  EXPECT_EQ(r.timers[0].first, 900s);

  r.timers[0].second();
  EXPECT_EQ(r.connects, std::vector<std::string>{"fr-1"});
  EXPECT_EQ(r.pausedUntil(), 0);
}

TEST(Pause, ConnectDuringThePauseMakesTheTimerStale) {
  pauseRig r;
  doPause(15);
  cancelPause();  // a connect by hand starts with this
  EXPECT_EQ(r.pausedUntil(), 0);
  {
    std::lock_guard l(A().mu);
    A().st.Connected = false;  // even when the tunnel is down again by then
  }
  r.timers[0].second();
  EXPECT_TRUE(r.connects.empty());
}

// A connect that cancels the pause while its disconnect still runs leaves
// no countdown and no reconnect behind.
TEST(Pause, ConnectDuringTheDisconnectLeavesNoCountdown) {
  pauseRig r;
  auto& h = pausingHooks();
  h.disconnect = [&r] {
    r.disconnects++;
    cancelPause();  // a connect by hand, started meanwhile
  };
  doPause(15);
  EXPECT_EQ(r.pausedUntil(), 0);
  for (auto& t : r.timers) t.second();
  EXPECT_TRUE(r.connects.empty());
  EXPECT_EQ(r.pausedUntil(), 0);
}

TEST(Pause, OnlyTheNewestPauseReconnects) {
  pauseRig r;
  doPause(15);
  {
    std::lock_guard l(A().mu);
    A().sv.Server = "de-1";  // the second pause remembers the server in use then
  }
  doPause(30);
  ASSERT_EQ(r.timers.size(), 2u);
  EXPECT_EQ(r.timers[1].first, 1800s);
  int64_t second = r.pausedUntil();
  r.timers[0].second();
  EXPECT_TRUE(r.connects.empty());
  EXPECT_EQ(r.pausedUntil(), second);  // the stale timer leaves the newer pause alone
  r.timers[1].second();
  EXPECT_EQ(r.connects, std::vector<std::string>{"de-1"});
}

TEST(Pause, TimerOnlyClearsWhenTheTunnelIsUpAgain) {
  pauseRig r;
  doPause(5);
  {
    std::lock_guard l(A().mu);
    A().st.Connected = true;  // e.g. brought up by the companion's own connect
  }
  r.timers[0].second();
  EXPECT_TRUE(r.connects.empty());
  EXPECT_EQ(r.pausedUntil(), 0);
}

TEST(Pause, WhileDownStillDisconnectsAndConnectsAtTheEnd) {
  pauseRig r;
  {
    std::lock_guard l(A().mu);
    A().st.Connected = false;
    A().sv.Server.clear();  // no server yet: the connect picks one
  }
  doPause(1);
  EXPECT_EQ(r.disconnects, 1);
  EXPECT_EQ(r.timers[0].first, 60s);
  r.timers[0].second();
  EXPECT_EQ(r.connects, std::vector<std::string>{""});
}

// Faults of the flows a pause drives end neither the pause nor its
// reconnect: protection comes back.
TEST(Pause, AFlowThatThrowsStillEndsTheTimerConnected) {
  {
    pauseRig r;
    pausingHooks().disconnect = [] { throw std::runtime_error("service manager gone"); };
    doPause(15);
    ASSERT_EQ(r.timers.size(), 1u);
    EXPECT_GT(r.pausedUntil(), 0);
    {
      std::lock_guard l(A().mu);
      A().st.Connected = false;
    }
    r.timers[0].second();
    EXPECT_EQ(r.connects, std::vector<std::string>{"fr-1"});
  }
  {
    pauseRig r;
    auto connect = pausingHooks().connect;
    int tries = 0;
    pausingHooks().connect = [&](const std::string& s) {
      if (tries++ == 0) {
        cancelPause();
        throw std::runtime_error("no thread");
      }
      connect(s);
    };
    doPause(15);
    r.timers[0].second();
    ASSERT_EQ(r.timers.size(), 2u);  // tried again later
    EXPECT_EQ(r.timers[1].first, 30s);
    EXPECT_TRUE(r.connects.empty());
    r.timers[1].second();
    EXPECT_EQ(r.connects, std::vector<std::string>{"fr-1"});
    EXPECT_EQ(r.timers.size(), 2u);

    // A connect by hand before the retry makes it stale.
    tries = 0;
    r.connects.clear();
    doPause(15);
    r.timers[2].second();
    ASSERT_EQ(r.timers.size(), 4u);
    cancelPause();
    r.timers[3].second();
    EXPECT_TRUE(r.connects.empty());
  }
}

}  // namespace heron
