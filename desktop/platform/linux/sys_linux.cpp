#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/sys.h"
#include "platform/linux/proc_linux.h"

namespace heron::sys {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

static fs::path homeDir() {
  auto h = env("HOME");
  return h.empty() ? fs::path("/root") : fs::path(h);
}

fs::path localAppData() {
  if (auto v = env("LOCALAPPDATA"); !v.empty()) return v;
  if (auto x = env("XDG_DATA_HOME"); !x.empty()) return x;
  return homeDir() / ".local" / "share";
}
fs::path programData() {
  auto v = env("ProgramData");
  return v.empty() ? fs::path("/var/lib") : fs::path(v);
}
fs::path programFiles() {
  auto v = env("ProgramFiles");
  return v.empty() ? fs::path("/opt") : fs::path(v);
}
fs::path tempDir() {
  auto v = env("TMPDIR");
  return v.empty() ? fs::path("/tmp") : fs::path(v);
}

std::optional<fs::path> exePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return fs::path(std::string(buf, size_t(n)));
}

std::string hostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

int64_t pid() { return getpid(); }

bool tunnelDriverUsable() {
  struct stat st {};
  if (stat("/dev/net/tun", &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  return access(wireguardGoPath, X_OK) == 0;
}

Error makeDirs(const fs::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Error{} : Error("mkdir " + dir.string() + ": not a directory");
  if (auto parent = dir.parent_path(); parent != dir)
    if (auto e = makeDirs(parent, mode)) return e;
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return Error("mkdir " + dir.string() + ": " + std::strerror(errno));
  return {};
}

std::optional<std::string> readFile(const fs::path& p) {
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  close(fd);
  return out;
}

Error writeFile(const fs::path& p, std::string_view data, unsigned mode) {
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error("open " + p.string() + ": " + std::strerror(errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e("write " + p.string() + ": " + std::strerror(errno));
      close(fd);
      return e;
    }
    off += size_t(n);
  }
  if (close(fd) != 0) return Error("close " + p.string() + ": " + std::strerror(errno));
  return {};
}

Error writeFileAtomic(const fs::path& p, std::string_view data, unsigned mode, std::string_view suffix) {
  fs::path tmp = p;
  tmp += std::string(suffix);
  if (auto e = writeFile(tmp, data, mode)) return e;
  if (rename(tmp.c_str(), p.c_str()) != 0) {
    Error e("rename " + p.string() + ": " + std::strerror(errno));
    unlink(tmp.c_str());
    return e;
  }
  return {};
}

bool removeFile(const fs::path& p) { return unlink(p.c_str()) == 0; }

bool exists(const fs::path& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0;
}

}  // namespace heron::sys
