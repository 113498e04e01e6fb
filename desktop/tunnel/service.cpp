#include "tunnel/service.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "core/state.h"
#include "core/tasks.h"
#include "platform/svcctl.h"
#include "platform/sys.h"
#include "platform/tunnelnet.h"
#include "tunnel/beat.h"
#include "tunnel/recovery.h"
#include "tunnel/tunnel.h"

namespace heron {

Error tunnelCaught(const std::function<Error()>& body, const std::filesystem::path& beatPath,
                   const std::function<void()>& after) {
  try {
    return body();
  } catch (...) {
    // The body's own clean-up has unwound by now. What was thrown is not
    // shown: its text may carry anything, and the heartbeat is the user's.
  }
  caught([&] {
    beat b;
    b.PID = sys::pid();
    b.Beat = unixNow();
    b.Error = kTunnelUnexpected;
    writeBeat(b, beatPath);
  });
  if (after) caught(after);
  return Error(kTunnelUnexpected);
}

Error serviceStart(const std::filesystem::path& specPath, stopSignal& stop, tunnelNet& net, recordStore* store,
                   const Error& storeErr, const std::string& owner, tunnelClock& clk) {
  // What a service that never cleaned up left (killed, crashed, the power
  // gone) is put back before anything else.
  if (store)
    if (auto problem = undoLeftovers(*store, net); !problem.empty())
      std::fprintf(stderr, "heron: the record of an earlier tunnel was damaged (%s); undid what it named\n",
                   problem.c_str());
  // A firewall that a killed service left would block everything until now.
  net.lowerFirewall();

  // A stop marker and no tunnel to run: the dashboard asks for the clean-up
  // alone. Both are only looked at, never read: the folder is the user's.
  if (auto dir = sys::folder::open(specPath.parent_path(), true)) {
    const auto specName = specPath.filename().u8string();
    if (!dir->has(std::string(specName.begin(), specName.end())) && dir->has(kStopName)) {
      dir->remove(kStopName);
      dir->remove(kBeatName);
      return {};
    }
  }

  changeLog log = store ? changeLog(*store) : changeLog(storeErr ? storeErr : Error("no record of changes"));
  return runTunnel(specPath, stop, net, owner, clk, &log);
}

Error runSharedTunnel(stopSignal& stop) {
  return tunnelCaught(
      [&] {
        auto net = makeTunnelNet();
        auto store = serviceRecordStore();
        return serviceStart(A().P.spec, stop, *net, store ? store->get() : nullptr,
                            store ? Error() : store.error(), svc::allowedAccount());
      },
      A().P.beat,
      // Wherever the bring-up was cut short, no firewall outlives the tunnel.
      [] { makeTunnelNet()->lowerFirewall(); });
}

namespace {
struct steadyClock final : serviceClock {
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  std::optional<changeRequest> receive(controlChan& r, const std::function<bool()>& ready,
                                       std::chrono::steady_clock::time_point until) override {
    return r.receive(ready, until);
  }
};
}  // namespace

serviceClock& systemServiceClock() {
  static steadyClock c;
  return c;
}

// Shared with the tunnel task, which may outlive Execute after a stop that
// timed out.
struct tunnelService::runState {
  stopSignal stop;
  controlChan* wake = nullptr;  // cleared when Execute stops listening
  std::mutex mu;
  std::optional<Error> result;  // the one-place slot
  std::atomic<bool> done{false};

  // Never blocks: the slot takes the one result, the host may have gone.
  void put(Error e) {
    std::lock_guard l(mu);
    result = std::move(e);
    done = true;
    if (wake) wake->poke();
  }
  // Lock-free, since the channel asks it under its own lock.
  bool full() const { return done; }
};

std::pair<bool, uint32_t> tunnelService::Execute(const std::vector<std::string>&, controlChan& r, statusSink& s) {
  s.report({.State = svcStartPending});
  auto st = std::make_shared<runState>();
  st->wake = &r;
  last_ = st;

  bool started = caught([&] {
    std::thread([st, run = run] {
      Error e;
      if (!caught([&] { e = run ? run(st->stop) : Error("no tunnel to run"); })) e = Error(kTunnelUnexpected);
      st->put(std::move(e));
    }).detach();
  });
  if (!started) st->put(Error(kTunnelUnexpected));

  s.report({.State = svcRunning, .Accepts = acceptStop | acceptShutdown});

  // Detaches the task from the channel, which dies with the caller.
  auto leave = [&] {
    std::lock_guard l(st->mu);
    st->wake = nullptr;
  };
  auto ready = [&] { return st->full(); };
  for (;;) {
    auto req = r.receive(ready);
    if (!req) {
      leave();
      std::lock_guard l(st->mu);
      if (*st->result) return {true, 1};
      return {false, 0};
    }
    switch (req->Cmd) {
      case ctlStop:
      case ctlShutdown: {
        s.report({.State = svcStopPending});
        st->stop.fire();
        // Further requests are not waited for; only the result or the time.
        auto until = clock->now() + stopWait;
        while (auto more = clock->receive(r, ready, until)) {
          if (more->Cmd == ctlInterrogate) s.report(more->Status);
        }
        leave();
        if (!st->full() && abandoned) caught(abandoned);
        return {false, 0};
      }
      case ctlInterrogate:
        s.report(req->Status);
        break;
      default:
        break;
    }
  }
}

bool tunnelService::tunnelLeftRunning() const { return last_ && !last_->done; }

int runServiceRole() {
  tunnelService svc;
  // Its clean-up never runs; the tunnel ends with the process, so its
  // firewall goes now: the filters outlive the process otherwise.
  svc.abandoned = [] { makeTunnelNet()->lowerFirewall(); };
  auto h = [&svc](const std::vector<std::string>& args, controlChan& r, statusSink& s) {
    return svc.Execute(args, r, s);
  };
  Error e = serviceDispatch(tunnelServiceName, h);
  int code = e ? 1 : 0;
  // A tunnel that ignored the stop is cut short here: ending normally would
  // tear down the process-wide state under its feet.
  if (svc.tunnelLeftRunning()) sys::endProcess(code);
  return code;
}

}  // namespace heron
