/*
 * Tests the pinger through its hooks. fakeNet swaps in a scripted touch and a clock kept per
 * thread, so each measured time is exactly the scripted duration whatever thread runs it. Its
 * destructor puts the saved hooks back. The tests cover address formatting, the best-of-three
 * rule, whole-table publishing, concurrent probing, real loopback connects, and a probe that
 * throws without stopping the loop.
 */
#include "connection/pinger.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <set>
#include <unordered_map>

#include "core/state.h"
#include "platform/net.h"
#include "support/tempenv.h"

namespace heron {

namespace {

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

server srv(const std::string& id, const std::string& endpoint) {
  return server{.ID = id, .City = "Paris", .CC = "FR", .Endpoint = endpoint, .Port = 51820, .Pubkey = "cHVi",
                .Online = true};
}

void setServers(std::vector<server> list) {
  std::lock_guard l(A().mu);
  A().st.Servers = std::make_shared<const std::vector<server>>(std::move(list));
}

std::map<std::string, int64_t> pings() {
  std::lock_guard l(A().mu);
  return A().st.Pings ? *A().st.Pings : std::map<std::string, int64_t>{};
}

// A scripted network: per address, the durations of its attempts (a
// negative one fails), on a clock that only the attempts move.
struct fakeNet {
  // Copied before the constructor body replaces the hooks, so the destructor can restore them.
  pingHooks saved = pingerHooks();
  std::mutex mu;
  std::map<std::string, std::deque<std::chrono::microseconds>> script;
  std::vector<std::string> touched;
  // One clock per thread, because each probe runs on its own thread; a thread's clock starts at
  // the default time_point the first time it is read.
  std::unordered_map<std::thread::id, clk::time_point> clocks;

  fakeNet() {
    auto& h = pingerHooks();
    h.now = [this] {
      std::lock_guard l(mu);
      return clocks[std::this_thread::get_id()];
    };
    h.touch = [this](const std::string& addr, std::chrono::milliseconds limit) {
      std::lock_guard l(mu);
      EXPECT_EQ(limit, 3000ms);
      touched.push_back(addr);
      auto& q = script[addr];
      // An address with nothing left in its script fails, as does an explicit negative duration.
      std::chrono::microseconds d = -1us;
      if (!q.empty()) {
        d = q.front();
        q.pop_front();
      }
      // A failed attempt costs the full limit, as a timeout would; a success moves this thread's
      // clock by exactly its scripted duration, which probe then reads back as the elapsed time.
      clocks[std::this_thread::get_id()] += d < 0us ? std::chrono::microseconds(limit) : d;
      return d >= 0us;
    };
  }
  ~fakeNet() { pingerHooks() = saved; }
};

}  // namespace

TEST(Pinger, ProbeAddressIsPort443WithIPv6Bracketed) {
  struct {
    const char* endpoint;
    const char* want;
  } cases[] = {
      {"203.0.113.5", "203.0.113.5:443"},
      {"2001:db8::1", "[2001:db8::1]:443"},
      {"fr1.tarn.example", "fr1.tarn.example:443"},
  };
  for (auto& c : cases) EXPECT_EQ(probeAddress(c.endpoint), c.want) << c.endpoint;
}

TEST(Pinger, ProbeKeepsTheBestOfThreeAndNeverReportsZeroForAnAnswer) {
  test::tempProfile prof;
  fakeNet net;
  struct {
    std::vector<std::chrono::microseconds> attempts;
    int64_t want;
  } cases[] = {
      {{40ms, 35ms, 38ms}, 35},
      {{-1us, -1us, -1us}, 0},      // none reached it: 0, not a missing entry
      {{300us, 200us, 900us}, 1},   // under a millisecond counts as 1
      {{-1us, 12ms, -1us}, 12},     // one answer is enough
      {{35999us, 40ms, 36ms}, 35},  // whole milliseconds, truncated
  };
  for (auto& c : cases) {
    net.script["203.0.113.5:443"].assign(c.attempts.begin(), c.attempts.end());
    EXPECT_EQ(probe(srv("fr-1", "203.0.113.5")), c.want);
  }
  // Five cases of three attempts each make 15 touches, with failures counted too.
  EXPECT_EQ(net.touched.size(), 3 * std::size(cases));  // always three attempts, no more
}

TEST(Pinger, CyclePublishesAWholeNewTable) {
  test::tempProfile prof;
  fakeNet net;
  setServers({});
  // Even an empty list publishes a table, empty and non-null.
  EXPECT_EQ(pingCycle(), 0u);
  {
    std::lock_guard l(A().mu);
    ASSERT_TRUE(A().st.Pings);
    EXPECT_TRUE(A().st.Pings->empty());
  }

  setServers({srv("fr-1", "203.0.113.5"), srv("de-1", "2001:db8::1"), srv("us-1", "198.51.100.7")});
  net.script["203.0.113.5:443"] = {20ms, 20ms, 20ms};
  net.script["[2001:db8::1]:443"] = {50ms, 45ms, 60ms};  // us-1 never answers
  EXPECT_EQ(pingCycle(), 3u);
  // us-1 has no script, so all three of its attempts fail and its entry is 0.
  EXPECT_EQ(pings(), (std::map<std::string, int64_t>{{"fr-1", 20}, {"de-1", 45}, {"us-1", 0}}));

  // A server the refresh dropped is gone after the next round.
  setServers({srv("de-1", "2001:db8::1")});
  net.script["[2001:db8::1]:443"] = {30ms, 30ms, 30ms};
  EXPECT_EQ(pingCycle(), 1u);
  // The new table replaces the old one, so fr-1 and us-1 disappear.
  EXPECT_EQ(pings(), (std::map<std::string, int64_t>{{"de-1", 30}}));
}

TEST(Pinger, ProbesRunSideBySide) {
  test::tempProfile prof;
  auto saved = pingerHooks();
  // Each probe waits for all three servers to be in flight: a cycle that
  // probed one after another would never get past the first.
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> inFlight;
  bool timedOut = false;
  pingerHooks().touch = [&](const std::string& addr, std::chrono::milliseconds) {
    std::unique_lock l(mu);
    inFlight.insert(addr);
    cv.notify_all();
    // Each touch waits until all three addresses are in flight. If the probes ran one after
    // another, the first would wait the full 5 seconds and set timedOut. Later attempts find three
    // already present and return at once.
    if (!cv.wait_for(l, 5s, [&] { return inFlight.size() == 3; })) timedOut = true;
    return true;
  };
  setServers({srv("a", "192.0.2.1"), srv("b", "192.0.2.2"), srv("c", "192.0.2.3")});
  pingCycle();
  pingerHooks() = saved;
  EXPECT_FALSE(timedOut);
}

TEST(Pinger, RealConnectToLoopback) {
  // Port 0 lets the system choose a free port, which localPort then reports.
  auto l = net::listenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l);
  uint16_t port = net::localPort(*l);
  EXPECT_TRUE(net::touchTCP("127.0.0.1:" + std::to_string(port), 3000));
  net::closeSock(*l);
  // Nothing listens there any more: refused, well before the limit.
  auto start = clk::now();
  EXPECT_FALSE(net::touchTCP("127.0.0.1:" + std::to_string(port), 3000));
  EXPECT_LT(clk::now() - start, 2s);
  // An address without a port is expected to fail.
  EXPECT_FALSE(net::touchTCP("127.0.0.1", 3000));  // no port
  EXPECT_FALSE(net::touchTCP("[::1", 3000));
}

TEST(Pinger, AProbeThatThrowsLeavesTheNextRoundToRun) {
  test::tempProfile prof;
  fakeNet net;
  setServers({srv("fr-1", "203.0.113.5")});
  net.script["203.0.113.5:443"] = {20ms, 20ms, 20ms};
  auto touch = pingerHooks().touch;
  bool thrown = false;
  pingerHooks().touch = [&](const std::string& addr, std::chrono::milliseconds limit) {
    // Only the first touch throws. That ends the probe before it writes its entry, so the first
    // round publishes an empty table. The script is not consumed, so the next round gets 20, 20
    // and 20.
    if (!std::exchange(thrown, true)) throw std::runtime_error("no socket");
    return touch(addr, limit);
  };
  struct proberEnd {};
  std::vector<std::map<std::string, int64_t>> rounds;
  pingerHooks().sleep = [&](std::chrono::milliseconds d) {
    // Both rounds listed one server, so the long pause applies even though the first probe failed.
    EXPECT_EQ(d, 20000ms);
    rounds.push_back(pings());
    // Throwing from sleep is the only way out of pinger's endless loop; its caught wraps only
    // pingCycle, so this escapes.
    if (rounds.size() == 2) throw proberEnd{};
  };
  EXPECT_THROW(pinger(), proberEnd);
  ASSERT_EQ(rounds.size(), 2u);
  EXPECT_EQ(rounds[0], (std::map<std::string, int64_t>{}));
  EXPECT_EQ(rounds[1], (std::map<std::string, int64_t>{{"fr-1", 20}}));
}

}  // namespace heron
