#include "platform/linux/rootdir_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

namespace heron::sys {

namespace fs = std::filesystem;

void ownedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

std::deque<std::string> names(const std::string& path) {
  std::deque<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    i = j + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string s;
  for (auto& p : parts) s += "/" + p;
  return s.empty() ? "/" : s;
}

// Root's, and nobody else may add, rename or remove names in it. A sticky
// folder only keeps others from touching names they do not own, so it will
// do on the way but not as the folder asked for.
std::string untrusted(const struct stat& st, bool last) {
  if (!S_ISDIR(st.st_mode)) return "isn\u2019t a folder";
  if (st.st_uid != 0) return "isn\u2019t root\u2019s";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && (last || !(st.st_mode & S_ISVTX)))
    return "can be changed by accounts other than root";
  return {};
}

// Opens dir as openRootDir does; with keepLast false, stops one name short
// and gives that name instead of following it.
std::expected<std::pair<ownedFd, std::string>, std::string> walk(const fs::path& dir, bool keepLast) {
  std::string text = dir.string();
  if (text.empty() || text[0] != '/') return std::unexpected("\u201c" + text + "\u201d isn\u2019t a full path");
  std::deque<std::string> todo = names(text);
  std::string lastName;
  if (!keepLast) {
    if (todo.empty() || todo.back() == "..") return std::unexpected("\u201c" + text + "\u201d names no folder");
    lastName = todo.back();
    todo.pop_back();
  }
  std::vector<ownedFd> stack;
  std::vector<std::string> shown;
  auto fail = [&](const std::string& why) {
    return std::unexpected("the folder " + joined(shown) + " " + why);
  };
  auto openRoot = [&]() -> std::string {
    stack.clear();
    shown.clear();
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    stack.emplace_back(fd);
    return {};
  };
  auto check = [&](bool last) -> std::string {
    struct stat st {};
    if (fstat(stack.back().get(), &st) != 0) return std::strerror(errno);
    return untrusted(st, last);
  };
  if (auto e = openRoot(); !e.empty()) return fail(e);
  if (auto e = check(todo.empty() && keepLast); !e.empty()) return fail(e);
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    bool last = todo.empty() && keepLast;
    if (name == "..") {
      if (stack.size() > 1) {
        stack.pop_back();
        shown.pop_back();
      }
      if (last)
        if (auto e = check(true); !e.empty()) return fail(e);
      continue;
    }
    int top = stack.back().get();
    int fd = openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
      int err = errno;
      struct stat ls {};
      if (fstatat(top, name.c_str(), &ls, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(ls.st_mode)) {
        shown.push_back(name);
        return fail(std::strerror(err));
      }
      shown.push_back(name);
      if (ls.st_uid != 0) return fail("is a link another account made");
      if (++links > 40) return fail("leads through too many links");
      std::string target(size_t(ls.st_size) + 1, '\0');
      ssize_t n = readlinkat(top, name.c_str(), target.data(), target.size());
      if (n <= 0 || size_t(n) >= target.size()) return fail("is a link that changed while it was read");
      target.resize(size_t(n));
      shown.pop_back();
      auto more = names(target);
      todo.insert(todo.begin(), more.begin(), more.end());
      if (target[0] == '/')
        if (auto e = openRoot(); !e.empty()) return fail(e);
      continue;
    }
    shown.push_back(name);
    if (fd < 0) return fail(std::strerror(errno));
    stack.emplace_back(fd);
    if (auto e = check(last); !e.empty()) return fail(e);
  }
  return std::make_pair(std::move(stack.back()), lastName);
}

}  // namespace

std::expected<ownedFd, std::string> openRootDir(const fs::path& dir) {
  auto w = walk(dir, true);
  if (!w) return std::unexpected(w.error());
  return std::move(w->first);
}

std::expected<ownedFd, std::string> openPrivateDir(const fs::path& dir, bool create) {
  auto w = walk(dir, false);
  if (!w) return std::unexpected(w.error());
  auto& [parent, name] = *w;
  std::string shown = dir.string();
  if (create && mkdirat(parent.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("the folder " + shown + ": " + std::strerror(errno));
  ownedFd fd(openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::unexpected("the folder " + shown + " is missing");
    if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(shown + " isn\u2019t a folder but a link or a file");
    return std::unexpected("the folder " + shown + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return std::unexpected("the folder " + shown + ": " + std::strerror(errno));
  if (st.st_uid != 0) return std::unexpected("the folder " + shown + " isn\u2019t root\u2019s");
  if ((st.st_mode & 07777) != 0700) {
    if (!create) return std::unexpected("the folder " + shown + " is open to other accounts");
    if (fchmod(fd.get(), 0700) != 0) return std::unexpected("the folder " + shown + ": " + std::strerror(errno));
  }
  return fd;
}

std::optional<std::string> readAt(int dirFd, const char* name, size_t maxBytes) {
  ownedFd fd(openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) > maxBytes) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, size_t(n));
    if (out.size() > maxBytes) return std::nullopt;
  }
}

Error writeAtomicAt(int dirFd, const char* name, std::string_view data, unsigned mode) {
  std::string tmp = std::string(name) + ".tmp";
  auto err = [&](const char* what) { return Error(std::string(what) + " " + tmp + ": " + std::strerror(errno)); };
  // Made afresh, so whatever sat under the name before is never written through.
  if (unlinkat(dirFd, tmp.c_str(), 0) != 0 && errno != ENOENT) return err("remove");
  ownedFd fd(openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_t(mode)));
  if (!fd) return err("create");
  fchmod(fd.get(), mode_t(mode));  // past the umask
  for (size_t off = 0; off < data.size();) {
    ssize_t n = write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return err("write");
    off += size_t(n);
  }
  if (renameat(dirFd, tmp.c_str(), dirFd, name) != 0) return err("rename");
  return {};
}

}  // namespace heron::sys
