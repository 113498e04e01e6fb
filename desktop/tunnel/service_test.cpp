#include "tunnel/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/state.h"
#include "platform/sys.h"
#include "tunnel/beat.h"

namespace heron {
namespace {

using namespace std::chrono_literals;

class recorder : public statusSink {
 public:
  void report(const svcStatus& s) override {
    {
      std::lock_guard l(mu_);
      got_.push_back(s);
    }
    cv_.notify_all();
  }
  std::vector<svcStatus> got() {
    std::lock_guard l(mu_);
    return got_;
  }
  std::vector<uint32_t> states() {
    std::vector<uint32_t> v;
    for (auto& s : got()) v.push_back(s.State);
    return v;
  }
  // Waits until n reports have arrived.
  bool waitCount(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 5s, [&] { return got_.size() >= n; });
  }
  // Waits until s has been reported.
  bool waitFor(const svcStatus& s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 5s, [&] { return std::find(got_.begin(), got_.end(), s) != got_.end(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<svcStatus> got_;
};

const svcStatus runningStatus{.State = svcRunning, .Accepts = acceptStop | acceptShutdown};

// A tunnel that runs until stopped, then gives `after`.
struct fakeTunnel {
  std::atomic<bool> sawStop{false};
  Error after;
  tunnelRunner runner() {
    return [this](stopSignal& stop) {
      while (!stop.waitFor(50ms)) {
      }
      sawStop = true;
      return after;
    };
  }
};

// The stop wait's time: it stands still until the test moves it. A receive
// also gives up after 10 s of real time, so a failed test still ends.
struct serviceTestClock : serviceClock {
  using time_point = std::chrono::steady_clock::time_point;
  std::mutex mu;
  std::condition_variable cv;
  time_point t{std::chrono::hours(1)};
  std::vector<time_point> untils;  // the deadline of each receive
  int looks = 0;                   // times a receive looked at the time
  controlChan* waiting = nullptr;

  time_point now() override {
    std::lock_guard l(mu);
    return t;
  }
  std::optional<changeRequest> receive(controlChan& r, const std::function<bool()>& ready, time_point until) override {
    {
      std::lock_guard l(mu);
      untils.push_back(until);
      waiting = &r;
    }
    cv.notify_all();
    auto over = [&] {
      std::lock_guard l(mu);
      looks++;
      cv.notify_all();
      return ready() || t >= until;
    };
    return r.receive(over, std::chrono::steady_clock::now() + 10s);
  }
  // Waits until n receives have begun.
  bool received(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return untils.size() >= n; });
  }
  // Moves the time on by d, then waits until a receive has looked at it.
  bool advance(std::chrono::milliseconds d) {
    controlChan* w;
    int seen;
    {
      std::lock_guard l(mu);
      t += d;
      w = waiting;
      seen = looks;
    }
    if (w) w->poke();
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return looks > seen; });
  }
};

struct host {
  tunnelService svc;
  controlChan ctl;
  recorder sink;
  std::future<std::pair<bool, uint32_t>> done;
  // A test that failed half-way still ends: its service is asked to stop.
  ~host() {
    if (done.valid()) ctl.send({ctlStop, runningStatus});
  }
  void start() {
    done = std::async(std::launch::async, [this] { return svc.Execute({}, ctl, sink); });
  }
  std::pair<bool, uint32_t> result() {
    EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
    return done.get();
  }
};

TEST(TunnelService, StopOrShutdownWhileRunning) {
  // Whatever the tunnel gives after the stop, the service ends with 0.
  for (uint32_t cmd : std::initializer_list<uint32_t>{ctlStop, ctlShutdown}) {
    for (const char* after : {"", "route clean-up failed"}) {
      fakeTunnel t;
      t.after = Error(after);
      std::atomic<int> abandoned{0};
      host h;
      h.svc.run = t.runner();
      h.svc.abandoned = [&] { abandoned++; };
      h.start();
      ASSERT_TRUE(h.sink.waitCount(2));
      h.ctl.send({cmd, runningStatus});
      auto r = h.result();
      EXPECT_EQ(r, std::make_pair(false, 0u)) << cmd << " " << after;
      EXPECT_EQ(abandoned, 0) << "a tunnel that ended in time lowered its own";
      EXPECT_TRUE(t.sawStop);
      auto got = h.sink.got();
      ASSERT_EQ(h.sink.states(), (std::vector<uint32_t>{svcStartPending, svcRunning, svcStopPending})) << cmd;
      EXPECT_EQ(got[0], svcStatus{.State = svcStartPending});  // no controls, checkpoint and hint 0
      EXPECT_EQ(got[1], runningStatus);
      EXPECT_EQ(got[2], svcStatus{.State = svcStopPending});
    }
  }
}

TEST(TunnelService, SetupFailureEndsServiceSpecific) {
  host h;
  h.svc.run = [](stopSignal&) { return Error("tunnel settings: no file"); };
  h.start();
  EXPECT_EQ(h.result(), std::make_pair(true, 1u));
  EXPECT_EQ(h.sink.states(), (std::vector<uint32_t>{svcStartPending, svcRunning}));
}

TEST(TunnelService, AnExceptionInTheTunnelEndsTheServiceWithAnError) {
  host h;
  h.svc.run = [](stopSignal&) -> Error { throw std::runtime_error("out of range"); };
  h.start();
  EXPECT_EQ(h.result(), std::make_pair(true, 1u));
  EXPECT_EQ(h.sink.states(), (std::vector<uint32_t>{svcStartPending, svcRunning}));
  EXPECT_FALSE(h.svc.tunnelLeftRunning());
}

// What was thrown stays out of the heartbeat; the clean-up has unwound
// before the heartbeat is written and the firewall lowered.
TEST(TunnelService, CaughtTunnelLeavesTheErrorHeartbeat) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("heron-caught-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  const fs::path beatPath = dir / kBeatName;
  std::vector<std::string> order;
  struct unwound {
    std::vector<std::string>& order;
    ~unwound() { order.push_back("clean-up"); }
  };
  auto after = [&] { order.push_back("after"); };

  Error e = tunnelCaught(
      [&]() -> Error {
        unwound u{order};
        [[maybe_unused]] json j = json::parse(std::string(R"({"priv":"SECRETKEY","port":1e400})"));
        return Error("not reached");
      },
      beatPath, after);
  EXPECT_EQ(e.msg, kTunnelUnexpected);
  EXPECT_EQ(order, (std::vector<std::string>{"clean-up", "after"}));
  auto [b, live] = readBeatAt(beatPath, unixNow());
  EXPECT_EQ(b.Error, kTunnelUnexpected);
  EXPECT_EQ(b.PID, sys::pid());
  EXPECT_EQ(sys::readFile(beatPath).value_or("").find("SECRET"), std::string::npos);

  // A body that returns is passed through and nothing else runs.
  fs::remove(beatPath);
  order.clear();
  EXPECT_EQ(tunnelCaught([] { return Error("tunnel settings: no file"); }, beatPath, after).msg,
            "tunnel settings: no file");
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(fs::exists(beatPath));
  fs::remove_all(dir);
}

TEST(TunnelService, EndingByItselfIsZero) {
  // The stop marker: the monitor returns with no error and no request came.
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  host h;
  h.svc.run = [open](stopSignal& stop) {
    open.wait();
    EXPECT_FALSE(stop.fired());
    return Error();
  };
  h.start();
  EXPECT_TRUE(h.sink.waitCount(2));
  gate.set_value();  // the tunnel ends while the service runs
  EXPECT_EQ(h.result(), std::make_pair(false, 0u));
  EXPECT_EQ(h.sink.states(), (std::vector<uint32_t>{svcStartPending, svcRunning}));
}

TEST(TunnelService, InterrogateEchoesAndOtherControlsAreIgnored) {
  fakeTunnel t;
  host h;
  h.svc.run = t.runner();
  h.start();
  ASSERT_TRUE(h.sink.waitCount(2));
  const svcStatus asked{.State = svcRunning, .Accepts = 5, .Win32ExitCode = 9, .CheckPoint = 3};
  h.ctl.send({ctlInterrogate, asked});
  for (uint32_t cmd : std::initializer_list<uint32_t>{ctlPause, ctlContinue, ctlParamChange, 128})
    h.ctl.send({cmd, runningStatus});
  // A second interrogate marks the point where the ones before are handled;
  // its status is one no other request carries.
  const svcStatus marker{.State = svcRunning, .Accepts = acceptStop | acceptShutdown, .CheckPoint = 7};
  h.ctl.send({ctlInterrogate, marker});
  ASSERT_TRUE(h.sink.waitFor(marker));
  auto got = h.sink.got();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2], asked);
  EXPECT_EQ(got[3], marker);
  EXPECT_FALSE(t.sawStop) << "the tunnel keeps running";
  EXPECT_EQ(h.done.wait_for(0s), std::future_status::timeout);

  h.ctl.send({ctlStop, runningStatus});
  EXPECT_EQ(h.result(), std::make_pair(false, 0u));
}

TEST(TunnelService, TunnelIgnoringStopIsCutShort) {
  // The runner holds its own share of the gate, so it may outlive the test body.
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> open = gate->get_future().share();
  serviceTestClock clk;
  std::atomic<int> abandoned{0};
  host h;
  h.svc.clock = &clk;
  h.svc.run = [open](stopSignal&) {
    open.wait();
    return Error();
  };
  h.svc.abandoned = [&] { abandoned++; };
  h.start();
  ASSERT_TRUE(h.sink.waitCount(2));
  const auto asked = clk.now();
  const auto half = h.svc.stopWait / 2;
  h.ctl.send({ctlStop, runningStatus});
  ASSERT_TRUE(clk.received(1));
  ASSERT_TRUE(clk.advance(half));
  // A request during the wait is answered and does not make the wait longer.
  const svcStatus stopping{.State = svcStopPending, .CheckPoint = 1};
  h.ctl.send({ctlInterrogate, stopping});
  ASSERT_TRUE(h.sink.waitFor(stopping));
  ASSERT_TRUE(clk.advance(h.svc.stopWait - half - 1ms));
  EXPECT_EQ(h.done.wait_for(0s), std::future_status::timeout) << "the tunnel has all of stopWait to end";
  EXPECT_EQ(abandoned, 0);
  ASSERT_TRUE(clk.advance(1ms));
  EXPECT_EQ(h.result(), std::make_pair(false, 0u));
  // Its block went before the service could be reported stopped.
  EXPECT_EQ(abandoned, 1);
  {
    std::lock_guard l(clk.mu);
    std::vector<std::chrono::milliseconds> waits;  // each receive's deadline, from the stop
    for (auto u : clk.untils) waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(u - asked));
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{h.svc.stopWait, h.svc.stopWait}));
  }
  EXPECT_EQ(h.sink.states(), (std::vector<uint32_t>{svcStartPending, svcRunning, svcStopPending, svcStopPending}));
  EXPECT_TRUE(h.svc.tunnelLeftRunning());
  gate->set_value();
  for (int i = 0; i < 10000 && h.svc.tunnelLeftRunning(); i++) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(h.svc.tunnelLeftRunning());
}

}  // namespace
}  // namespace heron
