#pragma once
// Operating-system basics every role needs: environment, own executable,
// host name, files with modes, process id.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace heron::sys {

namespace fs = std::filesystem;

// Environment value, or empty when unset.
std::string env(const char* name);
// Base folders, from LOCALAPPDATA, ProgramData, ProgramFiles and the
// temporary folder, with the platform's defaults when unset.
fs::path localAppData();
fs::path programData();
fs::path programFiles();
fs::path tempDir();

// The running executable's full path, or nullopt when it cannot be learned.
std::optional<fs::path> exePath();
std::string hostName();
int64_t pid();
// Whether the tunnel driver can be used (wintun.dll beside the executable on
// Windows; the TUN node and the userspace WireGuard device program on Linux).
bool tunnelDriverUsable();

// Creates a folder and its missing parents with the given mode.
Error makeDirs(const fs::path& dir, unsigned mode);
std::optional<std::string> readFile(const fs::path& p);
// Writes a whole file: creates it with mode (or truncates it), writes data.
Error writeFile(const fs::path& p, std::string_view data, unsigned mode);
// Writes path+suffix with mode, then renames it over path, so readers see
// either the old or the new content.
Error writeFileAtomic(const fs::path& p, std::string_view data, unsigned mode,
                      std::string_view suffix = ".tmp");
bool removeFile(const fs::path& p);
bool exists(const fs::path& p);

// Starts exe with args, detached, with no window and no inherited console or
// handles, and does not wait for it. True when the program was started.
bool startDetached(const fs::path& exe, const std::vector<std::string>& args);

// Runs exe with args and no window (stdin and stderr on the null device),
// waits for it and gives its standard output as bytes; nullopt when it cannot
// be started, ends with a non-zero status, or outlives timeoutMs (then it is
// killed). exe is run as named (a full path), never looked up on the
// search path; the program inherits nothing but its standard streams.
std::optional<std::string> runCapture(const fs::path& exe, const std::vector<std::string>& args,
                                      int timeoutMs = 15000);

// The program that reports the Wi-Fi interfaces (netsh on Windows, iw on
// Linux), its arguments, and the pattern (multi-line) whose first group is
// the current network name in that report.
struct wifiReport {
  fs::path exe;
  std::vector<std::string> args;
  const char* pattern;
};
wifiReport wifiReporter();

}  // namespace heron::sys
