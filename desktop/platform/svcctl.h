#pragma once
// The service manager, account identity, folder security and elevated start:
// what the set-up and the dashboard's service control need from the system.
// Windows: the service control manager, SIDs and SDDL, ShellExecuteExW.
// Linux: a registration file in the install folder, the service layer's
// root-only run folder (status.json, a control socket for query and stop),
// numeric user ids, owner and mode.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace heron::svc {

namespace fs = std::filesystem;

inline constexpr const char* serviceName = "HeronVPNTunnel";
inline constexpr const char* displayName = "Tarn Tunnel";
inline constexpr const char* description = "Runs Pebble\u2019s tunnel for Tarn. Started and stopped by the Tarn app.";

// Access rights and states, in the Windows service manager's numbers; the
// Linux layer speaks the same ones.
inline constexpr uint32_t accQueryStatus = 0x4, accStart = 0x10, accStop = 0x20, accAll = 0xF01FF;
inline constexpr int stateStopped = 1, stateStartPending = 2, stateStopPending = 3, stateRunning = 4;

// Error codes the callers tell apart (Windows numbers on both systems).
inline constexpr uint32_t errAlreadyRunning = 1056, errNotActive = 1062, errCancelled = 1223;
// A service that is starting or stopping takes no control for the moment
// (1061); one that takes no such control at all (1052).
inline constexpr uint32_t errCannotAcceptControl = 1061, errInvalidControl = 1052;
inline constexpr uint32_t stillActive = 259;

// A system failure: its code and its text fit to show.
struct sysErr {
  uint32_t code = 0;
  std::string text;
  explicit operator bool() const { return code != 0 || !text.empty(); }
};

// The installed executable's file name, and the driver library copied beside
// it (empty where the system has none to copy).
extern const char* const installedExe;
extern const char* const driverLibrary;

// Whether text names an account (a SID on Windows, a decimal user id on Linux).
bool validAccount(const std::string& sid);
// The account running this process in that form, or empty.
std::string currentAccount();
// The account the set-up allowed to use the service, in that form, or empty
// when none is recorded. Kept where only administrators (root) can write: the
// service's registry key on Windows, the root-owned registration on Linux.
std::string allowedAccount();

// Security descriptor texts for the shared folder and for the service.
std::string folderDescriptor(const std::string& sid);
std::string serviceDescriptor(const std::string& sid);
// Makes path a folder with exactly this descriptor (owner and access list,
// inheriting nothing from its parent), working through one handle opened
// without following links: a link, junction or file standing in its place is
// removed as itself and a fresh folder made; a folder made earlier by another
// account gets its owner replaced. The parent must exist.
sysErr lockDown(const fs::path& path, const std::string& descriptor);

class service {
 public:
  virtual ~service() = default;
  virtual std::expected<int, sysErr> state() = 0;
  virtual sysErr start() = 0;
  // Sends the stop control; does not wait.
  virtual sysErr stop() = 0;
  // Sets the registration values with exe as the executable.
  virtual sysErr configure(const fs::path& exe) = 0;
  // Turns a service descriptor into an access list (parse failure: parsing
  // set) and applies it to the service.
  struct allowErr {
    sysErr err;
    bool parsing = false;
  };
  virtual allowErr allow(const std::string& descriptor) = 0;
};

class manager {
 public:
  virtual ~manager() = default;
  virtual std::expected<std::unique_ptr<service>, sysErr> open(uint32_t access) = 0;
  // Registers the service with exe as the executable and --service as its argument.
  virtual std::expected<std::unique_ptr<service>, sysErr> create(const fs::path& exe) = 0;
};

// Connects to the local service manager: full rights (set-up) or connect only.
std::expected<std::unique_ptr<manager>, sysErr> connect(bool full);

// Starts exe with args elevated and waits up to timeoutMs for it; gives its
// exit code (stillActive when it is still running), nullopt when no process
// came back to wait on. A refused elevation is errCancelled.
std::expected<std::optional<uint32_t>, sysErr> runElevated(const fs::path& exe, const std::vector<std::string>& args,
                                                          uint32_t timeoutMs);

}  // namespace heron::svc
