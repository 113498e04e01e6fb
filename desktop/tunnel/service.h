#pragma once
// The tunnel service host: one service start runs one tunnel.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "platform/svchost.h"
#include "tunnel/tunnel.h"

namespace heron {

inline constexpr const char* tunnelServiceName = "HeronVPNTunnel";

// Runs one tunnel until the stop signal; the error of a failed set-up.
using tunnelRunner = std::function<Error(stopSignal& stop)>;

class recordStore;

// One start of the service: undoes what the record in store names (an earlier
// run that never cleaned up) and lowers a firewall left up; then, when the
// folder of specPath holds a stop marker and no spec, it only clears the
// marker and the heartbeat (the dashboard's clean-up after a dead service);
// otherwise runs the tunnel, keeping its record in store. Without a store
// (storeErr says why), the tunnel fails at its first change.
Error serviceStart(const std::filesystem::path& specPath, stopSignal& stop, tunnelNet& net, recordStore* store,
                   const Error& storeErr, const std::string& owner, tunnelClock& clk = systemTunnelClock());

// serviceStart on the tunnel description in the shared folder, with the
// system's network and the service's own folder.
Error runSharedTunnel(stopSignal& stop);

// What the service reports for a tunnel that ended on an exception.
inline constexpr const char* kTunnelUnexpected = "the tunnel service hit an unexpected error; connect again";
// Runs body and gives its error. An exception it lets out (its clean-up
// unwound) becomes kTunnelUnexpected, also as the error heartbeat at
// beatPath, and then after runs.
Error tunnelCaught(const std::function<Error()>& body, const std::filesystem::path& beatPath,
                   const std::function<void()>& after);

// The clock a stop's wait is measured on: the service runs on the system's,
// tests on one they move.
class serviceClock {
 public:
  virtual ~serviceClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // r.receive(ready, until), with until on this clock.
  virtual std::optional<changeRequest> receive(controlChan& r, const std::function<bool()>& ready,
                                               std::chrono::steady_clock::time_point until) = 0;
};
serviceClock& systemServiceClock();

class tunnelService {
 public:
  tunnelRunner run = runSharedTunnel;
  // How long a stop request waits for the tunnel to wind down.
  std::chrono::milliseconds stopWait{10000};
  // What stopWait is measured on.
  serviceClock* clock = &systemServiceClock();
  // Runs when the tunnel outlived stopWait, before Execute returns (so before
  // the service is reported stopped and another start may raise its own block).
  std::function<void()> abandoned;

  // Reports the service states, turns stop and shutdown into the stop
  // signal, and ends when the tunnel does. Gives (service-specific, code).
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, controlChan& r, statusSink& s);

  // Whether the last Execute returned while its tunnel task still ran.
  bool tunnelLeftRunning() const;

 private:
  struct runState;
  std::shared_ptr<runState> last_;
};

// The --service role; returns the exit code.
int runServiceRole();

}  // namespace heron
