#pragma once
// Operating-system basics every role needs: environment, own executable,
// host name, files with modes, process id.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace heron::sys {

namespace fs = std::filesystem;

// Environment value, or empty when unset.
std::string env(const char* name);
// Base folders, from LOCALAPPDATA, ProgramData, ProgramFiles and the
// temporary folder, with the platform's defaults when unset. On Windows only
// a development build reads the first three from the environment; a release
// build takes them from the system.
fs::path localAppData();
fs::path programData();
fs::path programFiles();
fs::path tempDir();
#ifdef _WIN32
// The known folder behind each of the first three; fromEnv lets a development
// build's environment variable of that name come first (a release build has
// none to read). What the three above use, passed its own way for tests.
enum class folderKind { localAppData, programData, programFiles };
fs::path baseFolder(folderKind which, bool fromEnv);
#endif

// The running executable's full path, or nullopt when it cannot be learned.
std::optional<fs::path> exePath();
std::string hostName();
int64_t pid();
// When the system last started, in Unix seconds; 0 when it cannot be learned.
int64_t bootTime();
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

// A folder opened once, itself and not a link or reparse point standing in its
// place, and checked to be a directory. Every operation names a child relative
// to it and never follows a link there, so a privileged process can work in a
// folder that others may write: swapping the folder away or planting links,
// FIFOs or hard links in it redirects nothing.
class folder {
 public:
  // pinned: while open, nobody may rename or delete the folder itself
  // (Windows share modes); Linux has no such lock and needs none, as a rename
  // cannot redirect a descriptor.
  static std::expected<folder, Error> open(const fs::path& dir, bool pinned = false);
  // The same for a full path that someone else chose (the set-up's temporary
  // folder): every folder from the root down is opened as itself, so a link or
  // reparse point anywhere on the way is refused, not followed; ".." is refused.
  // create makes missing folders on the way (owner only, on Linux).
  static std::expected<folder, Error> openWhole(const fs::path& dir, bool create = false);
  folder(folder&& o) noexcept;
  folder& operator=(folder&& o) noexcept;
  folder(const folder&) = delete;
  folder& operator=(const folder&) = delete;
  ~folder();

  // Why take refused a file; only unreadable carries the system's text.
  enum class refused { missing, notPlain, linked, foreign, tooLarge, unreadable };
  struct refusal {
    refused why;
    std::string detail;
  };
  // Reads a file and deletes it through the same entry, when it is a regular
  // file (opened without following and without blocking, so a FIFO cannot
  // hang us), has exactly one name, belongs to owner (an account as
  // svc::validAccount writes it; on Windows the system and the administrators
  // also pass, since an elevated program's files belong to them) and holds at
  // most limit bytes. A refused entry is left as it was, except that an
  // owner's file found too large goes too (it may carry a secret).
  std::expected<std::string, refusal> take(std::string_view name, const std::string& owner, size_t limit);
  // Whose file read will accept. system: only one the system's account owns
  // (root on Linux), for what a privileged process writes into a folder that
  // others can write too. Windows reads them as any other file: Wine keeps
  // no owner on a file, and there the shared folder admits no account but
  // the allowed user (the temporary folder is the user's own), whose
  // dashboard runs with that user's own rights.
  enum class writer { anyone, system };
  // Reads a regular file of at most limit bytes, opened without following a
  // link and without blocking (a FIFO or device is refused, not waited on);
  // nullopt for anything else.
  std::optional<std::string> read(std::string_view name, size_t limit, writer by = writer::anyone);
  // Replaces name atomically: removes a leftover name+suffix, creates it
  // afresh and exclusively, writes data, renames it over name. Linux: mode,
  // with the folder's group, so readers in that group can follow it.
  Error replace(std::string_view name, std::string_view data, std::string_view suffix, unsigned mode);
  // Creates name exclusively (an entry already there, link or not, fails) and writes data.
  Error create(std::string_view name, std::string_view data, unsigned mode);
  // Whether an entry other than a folder has this name; links count and are not followed.
  bool has(std::string_view name);
  // Removes the entry (not a folder) of that name itself, never what it links to.
  bool remove(std::string_view name);

  const fs::path& path() const { return path_; }

 private:
  folder(intptr_t h, fs::path path, uint32_t group) : h_(h), path_(std::move(path)), group_(group) {}
  intptr_t h_;  // descriptor (Linux) or HANDLE (Windows)
  fs::path path_;
  uint32_t group_ = 0;  // the folder's group (Linux)
};

// Ends this process at once with code: the C streams are flushed, and
// neither static teardown nor any library's detach code runs, so the threads
// still working cannot stall the end. What runCapture started ends with it; a
// start under way is let finish first.
[[noreturn]] void endProcess(int code);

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
// Linux), its arguments, the pattern (multi-line) whose first group is the
// current network name in that report, and what turns the report's bytes
// into UTF-8 (none when they are UTF-8 already; netsh writes the console's
// code page), and what turns the matched text into the network's name (none
// when it is the name; iw escapes bytes outside printable ASCII as \xNN).
struct wifiReport {
  fs::path exe;
  std::vector<std::string> args;
  const char* pattern;
  std::string (*text)(const std::string& bytes) = nullptr;
  std::string (*name)(const std::string& matched) = nullptr;
};
wifiReport wifiReporter();

}  // namespace heron::sys
