#include "platform/shell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/sys.h"

namespace heron::shell {

namespace {

constexpr const char* kEntryName = "heronvpn.desktop";

fs::path entryFolder() {
  fs::path base = sys::env("XDG_CONFIG_HOME");
  // The base directory rules ignore a relative value.
  if (base.empty() || base.is_relative()) base = fs::path(sys::env("HOME")) / ".config";
  return base / "autostart";
}

// The autostart folder. Root (the uninstall) may be working in a home it was
// handed by someone else: there no link anywhere on the way is followed. An
// account in its own home may have linked its config folder somewhere, which
// is its own business.
std::expected<sys::folder, Error> openEntryFolder(bool create) {
  fs::path dir = entryFolder();
  if (geteuid() == 0) return sys::folder::openWhole(dir, create);
  if (create)
    if (auto e = sys::makeDirs(dir, 0700)) return std::unexpected(e);
  return sys::folder::open(dir);
}

// One argument of an Exec line: quoted, with the characters the quoting
// rules reserve escaped, then escaped once more as a desktop-entry string.
std::string execArg(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '%': out += "%%"; break;  // field codes start with %
      default: out += c;
    }
  }
  return out;
}

}  // namespace

Error setStartEntry(const std::optional<fs::path>& exe) {
  if (!exe) {
    auto dir = openEntryFolder(false);
    if (!dir) {
      // No folder, no entry; anything else in its place is not ours to go through.
      struct stat st {};
      return lstat(entryFolder().c_str(), &st) != 0 && errno == ENOENT
                 ? Error{}
                 : Error("removing the start-up entry: " + dir.error().msg);
    }
    if (dir->has(kEntryName) && !dir->remove(kEntryName))
      return Error("removing the start-up entry: " + std::string(std::strerror(errno)));
    return {};
  }
  auto dir = openEntryFolder(true);
  if (!dir) return dir.error();
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Tarn\n"
      "Comment=Opens the Tarn dashboard when you sign in\n"
      "Exec=" + execArg(exe->string()) + "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return dir->replace(kEntryName, text, ".tmp", 0600);
}

std::optional<std::string> startEntry() {
  auto dir = openEntryFolder(false);
  if (!dir) return std::nullopt;
  auto text = dir->read(kEntryName, 64 * 1024);
  if (!text) return std::nullopt;
  size_t at = text->find("\nExec=");
  if (at == std::string::npos) return std::nullopt;
  at += 6;
  return text->substr(at, text->find('\n', at) - at);
}

bool openAddress(const std::string& address) {
  // execv takes no search path, so the opener is looked up here; no shell
  // ever sees the address.
  std::string path = sys::env("PATH");
  if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
  size_t from = 0;
  while (from <= path.size()) {
    size_t to = path.find(':', from);
    if (to == std::string::npos) to = path.size();
    fs::path dir = path.substr(from, to - from);
    from = to + 1;
    if (dir.empty() || dir.is_relative()) continue;
    fs::path exe = dir / "xdg-open";
    if (access(exe.c_str(), X_OK) == 0) return sys::startDetached(exe, {address});
  }
  return false;
}

}  // namespace heron::shell
