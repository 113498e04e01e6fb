#pragma once
// The service side of the system's service manager: the status a service
// reports, the control requests it receives, and the dispatcher that runs a
// handler as a service.
//
// On Windows this is the service control manager (StartServiceCtrlDispatcherW).
// On Linux it is a small service layer of our own. Its run folder,
// serviceRunDir(), lies beside the shared folder, never inside it: root's,
// mode 0700, reached without following a link any other account made, and
// worked on only through its descriptor. It holds
//   - "service.lock", flock-held by the running service (one at a time);
//   - "status.json" ({"state","accepts","win32ExitCode",
//     "serviceSpecificExitCode","pid"}), replaced on every report; the last
//     one is the stopped state with the exit codes;
//   - "control", a unix socket the running service listens on for root:
//     a line "query" or "stop", answered with one line of the status JSON.
//
//   Control side (the dashboard's start/query/stop): makes and checks the
//   run folder, removes a stale status.json, starts the registered
//   executable detached with the single argument "--service" and the
//   environment value HERON_SERVICE_RUN set to the run folder, and waits for
//   its first report. Query and stop go over the socket; no process is ever
//   signalled by a number read from a file.
//   Service side (serviceDispatch below): refuses to run (error, nothing
//   written) when HERON_SERVICE_RUN is unset, names no such root folder, or
//   another service holds the lock; takes "stop" on the socket, SIGTERM and
//   SIGINT as the stop control; SIGHUP is ignored.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace heron {

// Service states and controls, with the Windows values.
enum : uint32_t { svcStopped = 1, svcStartPending = 2, svcStopPending = 3, svcRunning = 4 };
enum : uint32_t {
  ctlStop = 1,
  ctlPause = 2,
  ctlContinue = 3,
  ctlInterrogate = 4,
  ctlShutdown = 5,
  ctlParamChange = 6,
};
enum : uint32_t { acceptStop = 1, acceptShutdown = 4 };
// Windows' ERROR_SERVICE_SPECIFIC_ERROR: the service-specific code holds the reason.
inline constexpr uint32_t serviceSpecificError = 1066;

struct svcStatus {
  uint32_t State = 0;
  uint32_t Accepts = 0;
  uint32_t Win32ExitCode = 0;
  uint32_t ServiceSpecificExitCode = 0;
  uint32_t CheckPoint = 0;
  uint32_t WaitHint = 0;
  bool operator==(const svcStatus&) const = default;
};

// A control request and the service's status as last reported.
struct changeRequest {
  uint32_t Cmd = 0;
  svcStatus Status;
};

// Requests from the service manager to the service. send never blocks; the
// receiver can also be woken for an event of its own (poke) so it waits on
// both with one call.
class controlChan {
 public:
  void send(const changeRequest& r) {
    {
      std::lock_guard l(mu_);
      q_.push_back(r);
    }
    cv_.notify_all();
  }
  void poke() {
    { std::lock_guard l(mu_); }
    cv_.notify_all();
  }
  // Waits until a request arrives or ready() holds (checked under the lock,
  // so a poke after ready() turned true is never lost). A request first;
  // nullopt when ready() ended the wait or the deadline passed.
  template <class Pred>
  std::optional<changeRequest> receive(Pred ready,
                                       std::optional<std::chrono::steady_clock::time_point> deadline = {}) {
    std::unique_lock l(mu_);
    auto some = [&] { return !q_.empty() || ready(); };
    if (deadline)
      cv_.wait_until(l, *deadline, some);
    else
      cv_.wait(l, some);
    if (q_.empty()) return std::nullopt;
    auto r = q_.front();
    q_.pop_front();
    return r;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<changeRequest> q_;
};

// Status reports from the service to the service manager.
class statusSink {
 public:
  virtual ~statusSink() = default;
  virtual void report(const svcStatus& s) = 0;
};

// A service's body: start arguments, requests, reports; gives whether the
// exit code is service-specific, and the code.
using serviceHandler =
    std::function<std::pair<bool, uint32_t>(const std::vector<std::string>& args, controlChan& r, statusSink& s)>;

// Runs handler as the service `name` under the service manager and returns
// once it has been reported stopped. An error when the process was not
// started by the service manager (for example by hand); then nothing ran.
Error serviceDispatch(const std::string& name, serviceHandler handler);

#ifndef _WIN32
// The Linux service layer's control-side helpers (see the contract above).
inline constexpr const char* serviceRunEnv = "HERON_SERVICE_RUN";
// HeronVPN-service beside the shared folder.
std::filesystem::path serviceRunDir();

struct svcRecord {
  svcStatus Status;
  int64_t PID = 0;
};
// The running service's answer, else its last report read as stopped (the
// service died or ended). nullopt when the folder cannot be opened as the
// run folder or holds no readable status.
std::optional<svcRecord> serviceStatusRead(const std::filesystem::path& runDir);
// Asks the running service to stop; an error when none answers.
Error requestStop(const std::filesystem::path& runDir);
#endif

}  // namespace heron
