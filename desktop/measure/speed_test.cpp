/*
 * Tests for the speed measurement and the whole speed test. The first tests cover baseline
 * rounding, measure's warm-up and window accounting and its abandon path, the upload reader's cap
 * and stop, and how the HTTP client streams a short body and a sink that stops. The rest run
 * doSpeedTest against a loopback backend whose request handler can bring a tunnel up or down, or
 * change the busy text, at the first download or upload request, so each path change lands in a
 * known stage. The fixture shortens stages to a 300 ms window after a 100 ms warm-up, and restores
 * timing and client once background tasks are done.
 */
#include "measure/speed.h"

#include <gtest/gtest.h>

#include "api/call.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "core/account.h"
#include "core/state.h"
#include "core/tasks.h"
#include "support/tempenv.h"
#include "support/testserver.h"
#include "tunnel/beat.h"

namespace heron {

namespace {

using namespace std::chrono_literals;
using test::testRequest;
using test::testResponse;
using test::TestServer;

// roundMbps adds 0.5 and truncates: 30.5 gives 31.0 and so 31, while 0.49 gives 0.99 and so 0.
TEST(SpeedRound, HalfGoesUp) {
  struct {
    double down;
    int64_t want;
  } cases[] = {{0, 0}, {0.49, 0}, {0.5, 1}, {30.4, 30}, {30.5, 31}, {30.99, 31}, {512.5, 513}};
  for (auto& c : cases) EXPECT_EQ(roundMbps(c.down), c.want) << c.down;
}

// Each of the three workers adds 50,000,000 bytes at once, inside the 100 ms warm-up. The count
// read at the window's start already holds them, so the window's difference is 0.
TEST(SpeedMeasure, WarmupBytesDoNotCount) {
  // A link that delivers only while warming up, then goes quiet until stopped.
  std::atomic<int> returned{0};
  double mbps = measure(150ms, 3, [&](std::stop_token s, std::atomic<int64_t>& n) {
    n.fetch_add(50000000);
    while (!s.stop_requested()) std::this_thread::sleep_for(2ms);
    returned++;
  }, 100ms);
  // A zero difference times 8 over any elapsed time is exactly 0.0, so an exact comparison holds.
  EXPECT_EQ(mbps, 0);
  // No abandon is passed, so measure keeps waiting in 100 ms steps until the last worker has
  // decremented the running count.
  EXPECT_EQ(returned.load(), 3);  // every worker has returned when measure does
}

// Counting starts 120 ms after start, 20 ms into a window running from about 100 to 300 ms. That
// gives at most about 180,000 bytes, or 180,000 × 8 / 0.2 s ≈ 7.2 Mbps, and only a positive figure
// is checked because sleeps overrun.
TEST(SpeedMeasure, CountsBytesOfTheWindow) {
  // 1,000 bytes every millisecond only once the warm-up is over.
  auto start = std::chrono::steady_clock::now();
  double mbps = measure(200ms, 1, [&](std::stop_token s, std::atomic<int64_t>& n) {
    while (!s.stop_requested()) {
      if (std::chrono::steady_clock::now() - start > 120ms) n.fetch_add(1000);
      std::this_thread::sleep_for(1ms);
    }
  }, 100ms);
  EXPECT_GT(mbps, 0);
}

// gate and ended are shared pointers captured by value, so the detached workers keep them alive
// after measure returns.
TEST(SpeedMeasure, AbandonedWorkersEndOnTheirOwn) {
  // Workers held past the stop, as by connections a change of path broke.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto work = [gate, ended](std::stop_token, std::atomic<int64_t>& n) {
    n.fetch_add(1000);
    while (!gate->load()) std::this_thread::sleep_for(2ms);
    n.fetch_add(1000);  // the shared counter outlives the call
    ended->fetch_add(1);
  };
  // The abandon callback is always true, so the first 100 ms wait that still finds a running
  // worker breaks out while both are held at the gate.
  measure(50ms, 2, work, 20ms, [] { return true; });
  EXPECT_EQ(ended->load(), 0);  // not waited for
  gate->store(true);
  // Waits up to about two seconds for both released workers to reach their end.
  for (int i = 0; i < 2000 && ended->load() < 2; i++) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ended->load(), 2);
}

// The buffer takes 262,144 bytes, but each read is capped at 65,536. Of 200,000 bytes that leaves
// 134,464, so end is still false.
TEST(SpeedReader, CapsReadsCountsAndStops) {
  std::string data(200000, 'x');
  std::atomic<int64_t> n{0};
  std::stop_source stop;
  countingReader r{bytesReader{data}, n, stop.get_token()};
  std::vector<char> buf(262144);
  auto got = r.read(buf.data(), buf.size());
  EXPECT_EQ(got.n, 65536u);
  EXPECT_FALSE(got.end);
  EXPECT_EQ(n.load(), 65536);
  stop.request_stop();
  // After the stop the read returns {0, true} without touching the inner reader or the count.
  got = r.read(buf.data(), buf.size());
  EXPECT_EQ(got.n, 0u);
  EXPECT_TRUE(got.end);
  EXPECT_EQ(n.load(), 65536);
}

// Checks two behaviours of stream: a body source that ends before its declared length makes the
// call fail, and a sink that returns false ends a GET early while the status is still given.
TEST(SpeedStream, ShortBodyFailsAndSinkCanStop) {
  TestServer srv([](const testRequest& r) {
    return testResponse{200, {}, r.path == "/big" ? std::string(4 << 20, 'b') : "ok"};
  });
  auto c = makeHttpClient(5000ms);
  httpRequest up;
  up.method = "POST";
  up.url = srv.url() + "/up";
  size_t handed = 0;
  bodySource shortSrc = [&](char* buf, size_t cap) -> size_t {
    if (handed >= 1000) return 0;  // declares 2,000, ends at 1,000
    size_t k = std::min<size_t>(cap, 1000 - handed);
    std::memset(buf, 'u', k);
    handed += k;
    return k;
  };
  // The source stops at 1,000 bytes of the 2,000 declared, and the call's result tests false.
  EXPECT_FALSE(c->stream(up, shortSrc, 2000, nullptr));

  httpRequest get;
  get.url = srv.url() + "/big";
  size_t got = 0;
  auto st = c->stream(get, nullptr, 0, [&](const char*, size_t n) {
    got += n;
    return got < 100000;
  });
  // On success the result tests true and dereferences to the HTTP status.
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 200);
  // The sink returns false once 100,000 bytes are in, so far less than the 4 MiB body is taken.
  EXPECT_LT(got, size_t(4 << 20));
  for (auto& r : srv.requests()) EXPECT_NE(r.path, "/up");  // the cut body never made a request
}

// A loopback backend for the speed endpoints and the baseline report.
struct speedBackend {
  // When set, every request under the speed prefix gets a response built with the last field set;
  // the stalled test relies on that to leave its requests unanswered.
  std::atomic<bool> stall{false};
  // Run once, at the first request of the download or the upload stage.
  std::function<void()> onDown, onUp;
  // exchange(true) lets only the first of the concurrent workers of a stage run its hook, although
  // four download and three upload workers request at once.
  std::atomic<bool> downSeen{false}, upSeen{false};
  TestServer srv{[this](const testRequest& r) {
    // An rfind at position 0 is a prefix test, so the download path matches with its bytes query.
    if (r.path.rfind("/api/speed/down", 0) == 0 && onDown && !downSeen.exchange(true)) onDown();
    if (r.path == "/api/speed/up" && onUp && !upSeen.exchange(true)) onUp();
    if (r.path.rfind("/api/speed/", 0) == 0 && stall) return testResponse{200, {}, "", {}, true};
    // The download answers 1 MiB whatever the query asks for; each worker just requests again.
    if (r.path.rfind("/api/speed/down", 0) == 0) return testResponse{200, {}, std::string(1 << 20, 'd')};
    if (r.path == "/api/speed/up") return testResponse{200, {}, "ok"};
    if (r.path == "/api/speedbase") return testResponse{200, {{"Content-Type", "application/json"}}, "{}"};
    return testResponse{404, {}, "{}"};
  }};
  // HERON_API points the app's API base at this server for the backend's lifetime; the destructor
  // clears it.
  speedBackend() { test::setEnv("HERON_API", srv.url()); }
  ~speedBackend() { test::setEnv("HERON_API", ""); }
  // Returns the logged requests whose path equals path exactly, query included.
  std::vector<testRequest> to(const std::string& path) {
    std::vector<testRequest> out;
    for (auto& r : srv.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
};

class Speed : public ::testing::Test {
 protected:
  void SetUp() override { setSpeedTiming({300ms, 100ms}); }
  // waitTasks comes first so the baseline report task has finished before the client and timing
  // are reset.
  void TearDown() override {
    waitTasks();
    setSpeedTiming({});
    setSpeedClient(nullptr);
  }
  void setTunnel(bool up, const std::string& server) {
    std::lock_guard l(A().mu);
    A().st.Connected = up;
    A().st.Server = server;
  }
  speedResult speed() {
    std::lock_guard l(A().mu);
    return A().st.Speed;
  }
  test::tempProfile prof;
};

// No tunnel, no busy text and no block at any point, so the result becomes the baseline: stored,
// saved and reported.
TEST_F(Speed, BaselineTestWithoutTunnel) {
  // Upload bytes count as they are handed over, a whole body at a time; the
  // window must outlast one upload's round trip (about 0.5 s under Wine).
  setSpeedTiming({1500ms, 100ms});
  speedBackend be;
  int64_t before = unixNow();
  doSpeedTest();
  waitTasks();
  speedResult s = speed();
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.Stage, "");
  EXPECT_EQ(s.Via, "");
  EXPECT_GT(s.Down, 0);
  EXPECT_GT(s.Up, 0);
  EXPECT_GE(s.At, before);
  {
    std::lock_guard l(A().mu);
    // runTest copies the whole finished result, so the saved baseline and the shown one both equal
    // it.
    EXPECT_EQ(A().sv.Base, s);
    EXPECT_EQ(A().st.Base, s);
  }
  // The account file holds the new baseline.
  {
    std::lock_guard l(A().mu);
    A().sv.Base = {};
  }
  // With the in-memory baseline cleared, only the saved file can restore it.
  load();
  {
    std::lock_guard l(A().mu);
    EXPECT_EQ(A().sv.Base, s);
  }

  auto reports = be.to("/api/speedbase");
  ASSERT_EQ(reports.size(), 1u);
  // The report carries the rounded download figure.
  EXPECT_EQ(json::parse(reports[0].body), json({{"mbps", roundMbps(s.Down)}}));

  // The logged path keeps its query, so the exact download URL is matched.
  auto downs = be.to("/api/speed/down?bytes=25000000");
  ASSERT_FALSE(downs.empty());
  EXPECT_EQ(downs[0].method, "GET");
  auto ups = be.to("/api/speed/up");
  ASSERT_FALSE(ups.empty());
  for (auto& r : {downs[0], ups[0]}) {
    EXPECT_FALSE(r.has("Authorization"));
    EXPECT_FALSE(r.has("Content-Type"));
    // The transport may name itself; the client's own identification stays off.
    EXPECT_NE(r.header("User-Agent"), kUserAgent);
  }
  EXPECT_EQ(ups[0].method, "POST");
  // 262,144 copies of the 8-byte pattern make the 2,097,152 bytes that are both declared and sent.
  EXPECT_EQ(ups[0].header("Content-Length"), "2097152");
  ASSERT_EQ(ups[0].body.size(), 2097152u);
  EXPECT_EQ(ups[0].body.substr(0, 16), "heronvpnheronvpn");
  EXPECT_EQ(ups[0].body.substr(2097152 - 8), "heronvpn");
}

// What the connect and disconnect flows do to the path, as seen by a test.
void tunnelUp() {
  writeBeat(beat{.PID = 9, .Server = "fra1", .Since = unixNow(), .Beat = unixNow(), .HS = unixNow()}, A().P.beat);
  dropConnections();
  std::lock_guard l(A().mu);
  A().st.Connected = true;
  A().st.Server = "fra1";
}
// Removes the heartbeat file, so the next heartbeat read shows no live tunnel, and moves the path
// generation.
void tunnelDown() {
  fs::remove(A().P.beat);
  dropConnections();
  std::lock_guard l(A().mu);
  A().st.Connected = false;
}
void setBusyText(const std::string& s) {
  std::lock_guard l(A().mu);
  A().st.Busy = s;
}

// A test is mixed when start was busy, or when the mid or end mark differs from start in
// generation, connection, heartbeat, busy text or block. It becomes a baseline only when it is not
// mixed and the end shows no tunnel, no live heartbeat and no block.
TEST_F(Speed, ATunnelThatCameOrWentMakesAMixedTestNeverABaseline) {
  const std::string connecting = "Digging the tunnel to Frankfurt\u2026";
  struct {
    const char* name;
    bool upAtStart;
    std::function<void()> onDown, onUp;
    bool mixed, baseline;
    bool blocked = false;
  } cases[] = {
      {"down throughout", false, nullptr, nullptr, false, true},
      {"up during the download", false, tunnelUp, nullptr, true, false},
      {"up during the upload", false, nullptr, tunnelUp, true, false},
      {"up and down again", false, tunnelUp, tunnelDown, true, false},
      // The routes lead through the tunnel already; the handshake is not seen yet.
      {"connect under way at the end", false, nullptr, [&] { setBusyText(connecting); }, true, false},
      {"connect begun and given up", false, [&] { setBusyText(connecting); }, [] { setBusyText(""); }, true, false},
      {"through the tunnel throughout", true, nullptr, nullptr, false, false},
      {"tunnel down during the test", true, tunnelDown, nullptr, true, false},
      {"a dead tunnel's block up", false, nullptr, nullptr, false, false, true},
  };
  for (auto& c : cases) {
    speedBackend be;
    be.onDown = c.onDown;
    be.onUp = c.onUp;
    // A previous baseline that must survive every case that is not a baseline.
    speedResult old{false, "", 12.5, 3, 1700000000, ""};
    {
      std::lock_guard l(A().mu);
      A().sv.Base = old;
      A().st.Base = old;
      A().st.Busy.clear();
      A().st.Blocked = c.blocked;
    }
    // This path change happens before start is marked, so it is part of the start mark and does
    // not count as a change.
    if (c.upAtStart)
      tunnelUp();
    else
      tunnelDown();
    doSpeedTest();
    waitTasks();
    speedResult s = speed();
    EXPECT_FALSE(s.Running) << c.name;
    EXPECT_GT(s.At, 0) << c.name;
    EXPECT_EQ(s.Mixed, c.mixed) << c.name;
    EXPECT_EQ(s.Via, c.upAtStart ? "fra1" : "") << c.name;
    {
      std::lock_guard l(A().mu);
      EXPECT_EQ(A().sv.Base, c.baseline ? s : old) << c.name;
      EXPECT_EQ(A().st.Base, A().sv.Base) << c.name;
    }
    // Only a baseline test reports to the backend.
    EXPECT_EQ(be.to("/api/speedbase").size(), c.baseline ? 1u : 0u) << c.name;
  }
  tunnelDown();
  setBusyText("");
  std::lock_guard l(A().mu);
  A().st.Blocked = false;
}

// A start during a running test is queued once and run by the first caller's thread straight
// after, with its own baseline report.
TEST_F(Speed, AStartWhileOneRunsFollowsIt) {
  speedBackend be;
  std::thread t([] { doSpeedTest(); });
  auto waitFor = [&](auto ok) {
    for (int i = 0; i < 5000 && !ok(speed()); i++) std::this_thread::sleep_for(1ms);
    return ok(speed());
  };
  ASSERT_TRUE(waitFor([](const speedResult& s) { return s.Running && s.Stage == "Testing download\u2026"; }));
  // Running is set, so this only sets the queued flag, appends the follow-up text and returns.
  doSpeedTest();  // returns at once
  // The flag is already set, so the stage gets no second suffix.
  doSpeedTest();  // one is queued already: nothing more
  EXPECT_EQ(speed().Stage, "Testing download\u2026 Another test follows.");
  EXPECT_TRUE(waitFor([](const speedResult& s) { return s.Stage == "Testing upload\u2026 Another test follows."; }));
  // The queued test begins as the first ends, without a gap a third could use.
  EXPECT_TRUE(waitFor([](const speedResult& s) { return s.Running && s.Stage == "Testing download\u2026"; }));
  // The first call returns only after runTest has no queued start left, so the join waits for both
  // tests.
  t.join();
  EXPECT_FALSE(speed().Running);
  EXPECT_EQ(speed().Stage, "");
  waitTasks();
  // Both tests ran without a tunnel, so each reported a baseline.
  EXPECT_EQ(be.to("/api/speedbase").size(), 2u);
}

// With no answer, no byte is counted and the workers are waited for until the 600 ms client limit,
// because the path never moves. The run still counts as a baseline, but a zero download does not
// replace the stored one.
TEST_F(Speed, StalledEndpointsGiveZeroDownAndKeepTheBaseline) {
  // Requests that never get an answer hold their workers until the client's limit.
  speedBackend be;
  be.stall = true;
  setSpeedClient(makeHttpClient(600ms));
  speedResult old{false, "", 40, 10, 1700000000, ""};
  {
    std::lock_guard l(A().mu);
    A().sv.Base = old;
    A().st.Base = old;
  }
  doSpeedTest();
  waitTasks();
  speedResult s = speed();
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.Down, 0);
  {
    std::lock_guard l(A().mu);
    EXPECT_EQ(A().sv.Base, old);
  }
  // Still a baseline test: the file is written and the zero is reported.
  EXPECT_TRUE(fs::exists(prof.root / "local" / "HeronVPN" / "account.dat"));
  auto reports = be.to("/api/speedbase");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(json::parse(reports[0].body), json({{"mbps", 0}}));
}

TEST_F(Speed, UnreachableBackendGivesZeros) {
  // Nothing listens on a free port, so every request fails. Download workers retry every 200 ms
  // and upload workers at once, and both figures stay zero while the finishing time is still set.
  test::setEnv("HERON_API", "http://127.0.0.1:" + std::to_string(TestServer::freePort()));
  doSpeedTest();
  waitTasks();
  speedResult s = speed();
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.Down, 0);
  EXPECT_EQ(s.Up, 0);
  EXPECT_GT(s.At, 0);
  test::setEnv("HERON_API", "");
}

}  // namespace

}  // namespace heron
