#include "tunnel/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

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

struct host {
  tunnelService svc;
  controlChan ctl;
  recorder sink;
  std::future<std::pair<bool, uint32_t>> done;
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
      host h;
      h.svc.run = t.runner();
      h.start();
      ASSERT_TRUE(h.sink.waitCount(2));
      h.ctl.send({cmd, runningStatus});
      auto r = h.result();
      EXPECT_EQ(r, std::make_pair(false, 0u)) << cmd << " " << after;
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

TEST(TunnelService, EndingByItselfIsZero) {
  // The stop marker: the monitor returns with no error and no request came.
  host h;
  h.svc.run = [](stopSignal& stop) {
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(stop.fired());
    return Error();
  };
  h.start();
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
  // A second interrogate marks the point where the ones before are handled.
  h.ctl.send({ctlInterrogate, runningStatus});
  ASSERT_TRUE(h.sink.waitCount(4));
  std::this_thread::sleep_for(50ms);
  auto got = h.sink.got();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2], asked);
  EXPECT_EQ(got[3], runningStatus);
  EXPECT_FALSE(t.sawStop) << "the tunnel keeps running";
  EXPECT_EQ(h.done.wait_for(0s), std::future_status::timeout);

  h.ctl.send({ctlStop, runningStatus});
  EXPECT_EQ(h.result(), std::make_pair(false, 0u));
}

TEST(TunnelService, TunnelIgnoringStopIsCutShort) {
  // The runner holds its own share of the gate, so it may outlive the test body.
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> open = gate->get_future().share();
  host h;
  h.svc.stopWait = 300ms;
  h.svc.run = [open](stopSignal&) {
    open.wait();
    return Error();
  };
  h.start();
  ASSERT_TRUE(h.sink.waitCount(2));
  auto asked = std::chrono::steady_clock::now();
  h.ctl.send({ctlStop, runningStatus});
  EXPECT_EQ(h.result(), std::make_pair(false, 0u));
  auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(took, 290ms);
  EXPECT_EQ(h.sink.states(), (std::vector<uint32_t>{svcStartPending, svcRunning, svcStopPending}));
  EXPECT_TRUE(h.svc.tunnelLeftRunning());
  gate->set_value();
  for (int i = 0; i < 100 && h.svc.tunnelLeftRunning(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(h.svc.tunnelLeftRunning());
}

}  // namespace
}  // namespace heron
