#include "connection/watch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "core/state.h"
#include "platform/sys.h"
#include "support/tempenv.h"
#include "tunnel/beat.h"

namespace heron {

namespace {

view watched() {
  std::lock_guard l(A().mu);
  return A().st;
}

void setState(bool connected, const std::string& busy = "") {
  std::lock_guard l(A().mu);
  A().st.Connected = A().st.Verified = connected;
  A().st.Busy = busy;
  A().st.Error.clear();
}

const std::string kStopped = kTunnelStoppedText;
const std::string kBlocked = std::string(kTunnelStoppedText) + kBlockLeftText;

}  // namespace

TEST(TunnelWatch, AQuietHeartbeatIsToldOnce) {
  const int64_t now = unixNow();
  const std::string up = "handshake 2s ago; firewall up; ready in 0.4 s";
  struct tc {
    const char* name;
    std::optional<beat> hb;  // nothing: no heartbeat file
    bool connected;
    std::string busy;
    bool stillConnected;
    std::string error;
    bool blocked;
  };
  std::vector<tc> cases = {
      {"died with its block up", beat{.PID = 9, .Since = 1, .Beat = now - 8, .Notes = up}, true, "", false, kBlocked,
       true},
      {"died with no block", beat{.PID = 9, .Since = 1, .Beat = now - 8, .Notes = "no handshake yet"}, true, "", false,
       kStopped, false},
      {"died before the system started again",
       beat{.PID = 9, .Since = 1, .Beat = sys::bootTime() - 60, .Notes = up}, true, "", false, kStopped, false},
      {"ended with an error", beat{.PID = 9, .Beat = now - 1, .Error = "the adapter went away"}, true, "", false,
       "The tunnel stopped: the adapter went away", false},
      {"stopped elsewhere, the orderly way", std::nullopt, true, "", false, "", false},
      {"found dead at start-up", beat{.PID = 9, .Since = 1, .Beat = now - 300, .Notes = up}, false, "", false, kBlocked,
       true},
      {"an error found at start-up is old news", beat{.PID = 9, .Beat = now - 300, .Error = "x"}, false, "", false, "",
       false},
      {"a connect under way has its own words", beat{.PID = 9, .Since = 1, .Beat = now - 8, .Notes = up}, true,
       "Digging the tunnel to Paris\u2026", true, "", false},
      {"a live tunnel is left alone", beat{.PID = 9, .Since = 1, .Beat = now, .Notes = up}, true, "", true, "", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::tempProfile prof;
    if (c.hb) writeBeat(*c.hb, A().P.beat);
    setState(c.connected, c.busy);
    tunnelWatcher w;
    w.pass();
    view v = watched();
    EXPECT_EQ(v.Connected, c.stillConnected);
    EXPECT_EQ(v.Error, c.error);
    EXPECT_EQ(v.Blocked, c.blocked);
    // Told once: the user's next step is not talked over.
    setState(v.Connected, c.busy);
    w.pass();
    EXPECT_EQ(watched().Error, "");
  }
}

// The page showed the tunnel up; a refresh then read the stale heartbeat and
// set connected false without a word. The watch still tells it.
TEST(TunnelWatch, ALossTheRefreshSawFirstIsStillTold) {
  test::tempProfile prof;
  beat b{.PID = 9, .Since = 1, .Beat = unixNow(), .Notes = "firewall up"};
  writeBeat(b, A().P.beat);
  setState(false);
  tunnelWatcher w;
  w.pass();
  b.Beat -= 30;
  writeBeat(b, A().P.beat);
  w.pass();
  EXPECT_EQ(watched().Error, kBlocked);
  EXPECT_TRUE(watched().Blocked);

  // A new tunnel coming up ends the dead one's block.
  b.Beat = unixNow();
  writeBeat(b, A().P.beat);
  w.pass();
  EXPECT_FALSE(watched().Blocked);
}

// After a connect or disconnect, only a tunnel seen up again can be lost.
TEST(TunnelWatch, NothingToldAfterAFlowLeftItDown) {
  test::tempProfile prof;
  setState(false, "Disconnecting\u2026");
  tunnelWatcher w;
  w.pass();
  writeBeat(beat{.PID = 9, .Beat = unixNow() - 30, .Notes = "firewall up"}, A().P.beat);
  setState(false);
  w.pass();
  EXPECT_EQ(watched().Error, "");
  EXPECT_FALSE(watched().Blocked);
}

// The long-lived task notices on its own, with no refresh running, at a
// later look than the one that saw the tunnel up. (The bound is loose: a
// loaded machine may run the task late; the period is what it waits.)
TEST(TunnelWatch, TheTaskNoticesOnItsOwn) {
  test::tempProfile prof;
  beat b{.PID = 9, .Since = 1, .Beat = unixNow(), .Notes = "firewall up"};
  writeBeat(b, A().P.beat);
  setState(true);
  std::jthread t([](std::stop_token st) { tunnelWatch(st); });
  std::this_thread::sleep_for(kWatchPeriod);
  b.Beat -= 30;
  writeBeat(b, A().P.beat);
  auto until = std::chrono::steady_clock::now() + 10 * kWatchPeriod;
  while (watched().Connected && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(watched().Connected);
  EXPECT_EQ(watched().Error, kBlocked);
}

TEST(SysBootTime, InThePastAndSteady) {
  int64_t a = sys::bootTime(), b = sys::bootTime();
  EXPECT_GT(a, 0);
  EXPECT_LE(a, unixNow());
  EXPECT_LE(std::abs(a - b), 1);
}

}  // namespace heron
