/*
 * Gives the Linux side of the platform layer: environment lookups with fixed fallback paths,
 * process and host facts, whole-file reads and writes, and a folder type that holds an open
 * directory descriptor and works on entries by name relative to it. Plain-path helpers resolve the
 * path on each call. A folder, once opened by openWhole or open, keeps its descriptor, display
 * path and group id, and resolves each name with the *at calls, refusing names that are empty, dot
 * entries or contain a slash or NUL. replace and writeFileAtomic write a side file and rename it
 * over the target, so a reader sees either the old content or the new.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/devsettings.h"
#include "platform/sys.h"
#include "platform/linux/proc_linux.h"

namespace heron::sys {

// An unset variable and a set but empty one both come back as an empty string, so every caller
// below treats the two alike and falls back to its default.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Falls back to /root when HOME is unset or empty.
static fs::path homeDir() {
  auto h = env("HOME");
  return h.empty() ? fs::path("/root") : fs::path(h);
}

fs::path localAppData() {
  // Order of preference: LOCALAPPDATA, then XDG_DATA_HOME, then HOME/.local/share; e.g. with only
  // HOME=/home/u set, the result is /home/u/.local/share.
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
  // readlink adds no terminator, so the length it returns bounds the string; one byte of the
  // buffer is held back, and a failure or an empty result gives no path.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return fs::path(std::string(buf, size_t(n)));
}

std::string hostName() {
  char buf[256] = {};
  // One byte is held back from the zeroed buffer so the name stays NUL-terminated even when it
  // fills the rest; on failure the empty string is returned.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

int64_t pid() { return getpid(); }

// Seconds since the epoch at which the machine booted, taken as wall time minus time since boot
// (e.g. 1000000 minus 3600 gives 996400); 0 when either clock cannot be read.
int64_t bootTime() {
  // The boot clock counts suspended time too, so the difference stays put
  // across a suspend; only a change of the wall clock moves it.
  timespec wall{}, up{};
  if (clock_gettime(CLOCK_REALTIME, &wall) != 0 || clock_gettime(CLOCK_BOOTTIME, &up) != 0) return 0;
  return int64_t(wall.tv_sec) - int64_t(up.tv_sec);
}

bool tunnelDriverUsable() {
  struct stat st {};
  // The tunnel device node must exist and be a character device; anything else at that path counts
  // as unusable.
  if (stat("/dev/net/tun", &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  // Our device runs in the service; wireguard-go is needed only when chosen instead.
  return !dev::wireguardGo() || access(wireguardGoPath, X_OK) == 0;
}

// Creates dir and any missing ancestors with mode, parents first by recursion; an empty path is a
// no-op, and the recursion stops at the root, whose parent is itself, or at a relative path's
// empty parent.
Error makeDirs(const fs::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  struct stat st {};
  // An existing directory is success; an existing non-directory is reported as an error and left
  // alone.
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Error{} : Error("mkdir " + dir.string() + ": not a directory");
  if (auto parent = dir.parent_path(); parent != dir)
    if (auto e = makeDirs(parent, mode)) return e;
  // EEXIST is tolerated so a directory made by someone else between the stat and the mkdir still
  // counts.
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return Error("mkdir " + dir.string() + ": " + std::strerror(errno));
  return {};
}

// Reads in 64 KiB chunks and retries reads interrupted by a signal; nullopt on an open or read
// failure, an empty string for an empty file.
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

// Truncates an existing file or creates one; mode applies only on creation and is reduced by the
// umask. Partial writes advance the offset until all of data is out, and a failed write's errno
// goes into the message before close can change it.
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
  // A failing close is reported too, since write errors can first show up there.
  if (close(fd) != 0) return Error("close " + p.string() + ": " + std::strerror(errno));
  return {};
}

// The side file is the target's path with suffix appended, e.g. account.dat with .tmp-1 becomes
// account.dat.tmp-1, so it sits in the same directory and the rename stays within one filesystem.
Error writeFileAtomic(const fs::path& p, std::string_view data, unsigned mode, std::string_view suffix) {
  fs::path tmp = p;
  tmp += std::string(suffix);
  // The name is this writer's own; whatever fails (a full disk, say), it goes
  // and the old file stays as it was.
  Error e = writeFile(tmp, data, mode);
  if (!e) {
    // On disk before it replaces the old file, so a power cut leaves one of the two whole.
    int fd = open(tmp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // Reopened for the sync because writeFile closes its descriptor; O_NOFOLLOW keeps a link
    // standing at the side name from being synced instead.
    if (fd < 0 || fsync(fd) != 0) e = Error("sync " + tmp.string() + ": " + std::strerror(errno));
    if (fd >= 0) close(fd);
  }
  // rename replaces the target in one step; it fails when the target is a directory, and then the
  // side file is removed as on any other failure.
  if (!e && rename(tmp.c_str(), p.c_str()) != 0) e = Error("rename " + p.string() + ": " + std::strerror(errno));
  if (e) unlink(tmp.c_str());
  return e;
}

// True only when this call removed the entry; a missing file gives false.
bool removeFile(const fs::path& p) { return unlink(p.c_str()) == 0; }

// stat follows links, so a dangling link counts as absent.
bool exists(const fs::path& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0;
}

}  // namespace heron::sys

namespace heron::sys {

namespace {

std::string nameText(std::string_view n) { return std::string(n); }

// Accepts only a single entry name: "../target" and "sub/x" fail on the slash, "." and ".." by
// value, so no folder method reaches outside its directory by name.
bool validName(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
         n.find('\0') == std::string_view::npos;
}

// A decimal user id, as the set-up records the allowed account.
std::optional<uid_t> uidOf(const std::string& s) {
  // At most 10 digits keeps v within uint64_t; anything else, including an empty string or a sign,
  // yields no id.
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  // The all-ones value of uid_t is rejected along with anything above it, e.g. 4294967295 where
  // uid_t is 32 bits.
  if (v >= uint64_t(uid_t(-1))) return std::nullopt;
  return uid_t(v);
}

// Writes all of data to an open descriptor, retrying interrupted and partial writes; unlike
// writeFile it neither opens nor closes the descriptor.
Error writeAll(int fd, std::string_view data, const std::string& what) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("write " + what + ": " + std::strerror(errno));
    }
    off += size_t(n);
  }
  return {};
}

// Closes the held descriptor when it goes out of scope, so every early return in take and read
// releases it.
struct fdCloser {
  int fd;
  ~fdCloser() { ::close(fd); }
};

enum class readEnd { ok, tooLarge, failed };

// Reads fd to its end, never more than limit bytes (the file may grow while we read).
readEnd readBounded(int fd, size_t limit, std::string& out, int& err) {
  // Content of exactly limit bytes is ok; one byte more ends the read as tooLarge, e.g. a 10-byte
  // file stops after the first chunk with limit 9 but reads on to the end with limit 10. On
  // failed, err holds the errno.
  char buf[8192];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return readEnd::failed;
    }
    if (got == 0) return readEnd::ok;
    out.append(buf, size_t(got));
    if (out.size() > limit) return readEnd::tooLarge;
  }
}

}  // namespace

// Walks the absolute path one component at a time from /, opening each with O_NOFOLLOW relative to
// the previous descriptor, so no symbolic link anywhere on the way is followed. Empty components
// (a trailing slash) and . are skipped, while .. refuses the whole path. With create, a missing
// component is made with mode 0700 and opened again; EEXIST covers a folder made meanwhile.
std::expected<folder, Error> folder::openWhole(const fs::path& dir, bool create) {
  const std::string shown = dir.string();
  if (!dir.is_absolute()) return std::unexpected(Error("open " + shown + ": not a full path"));
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error("open /: " + std::string(std::strerror(errno))));
  for (const auto& part : dir.relative_path()) {
    const std::string n = part.string();
    if (n.empty() || n == ".") continue;
    if (n == "..") {
      ::close(fd);
      return std::unexpected(Error("open " + shown + ": the path climbs back with \"..\""));
    }
    int next = openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create && (mkdirat(fd, n.c_str(), 0700) == 0 || errno == EEXIST))
      next = openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // errno is saved before close can overwrite it; it only matters when next is negative.
    int err = errno;
    ::close(fd);
    if (next < 0) {
      // O_NOFOLLOW reports a link as ELOOP and O_DIRECTORY a file as ENOTDIR, so both name the
      // component that stopped the walk.
      if (err == ELOOP || err == ENOTDIR)
        return std::unexpected(Error("open " + shown + ": " + n + " on the way is a link or a file, not a folder"));
      return std::unexpected(Error("open " + shown + ": " + std::strerror(err)));
    }
    fd = next;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(Error("open " + shown + ": not a folder"));
  }
  // The folder keeps its directory's group id, which replace later gives to the files it writes.
  return folder(fd, dir, uint32_t(st.st_gid));
}

// Opens dir in one call, so only its last component is kept from being a link, unlike openWhole;
// the second argument is not used.
std::expected<folder, Error> folder::open(const fs::path& dir, bool) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP || err == ENOTDIR)
      return std::unexpected(Error("open " + dir.string() + ": a link or a file stands where the folder should be"));
    return std::unexpected(Error("open " + dir.string() + ": " + std::strerror(err)));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(Error("open " + dir.string() + ": not a folder"));
  }
  return folder(fd, dir, uint32_t(st.st_gid));
}

// The moved-from folder's handle becomes -1 so its destructor does not close the descriptor now
// owned here.
folder::folder(folder&& o) noexcept : h_(o.h_), path_(std::move(o.path_)), group_(o.group_) { o.h_ = -1; }

// Closes this folder's own descriptor before taking over the other's; self-assignment is skipped
// so a folder never closes the descriptor it keeps.
folder& folder::operator=(folder&& o) noexcept {
  if (this != &o) {
    if (h_ >= 0) ::close(int(h_));
    h_ = o.h_;
    path_ = std::move(o.path_);
    group_ = o.group_;
    o.h_ = -1;
  }
  return *this;
}

folder::~folder() {
  if (h_ >= 0) ::close(int(h_));
}

// Reads and removes a named file only if it is a regular file with one link, owned by the account
// whose decimal id is owner, and no larger than limit. Checks run in the order missing, not plain,
// linked, foreign, too large, so the first that fails decides the refusal; the file stays unless
// the refusal is for size.
std::expected<std::string, folder::refusal> folder::take(std::string_view name, const std::string& owner,
                                                         size_t limit) {
  const int dfd = int(h_);
  const std::string n = nameText(name);
  auto refuse = [](refused why, std::string detail = {}) { return std::unexpected(refusal{why, std::move(detail)}); };
  if (!validName(n)) return refuse(refused::missing);

  // Looked at before it is opened, so no device or FIFO is ever opened on purpose.
  struct stat before {};
  if (fstatat(dfd, n.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? refuse(refused::missing) : refuse(refused::unreadable, std::strerror(errno));
  if (!S_ISREG(before.st_mode)) return refuse(refused::notPlain);

  // Non-blocking: a FIFO or a leased file swapped in meanwhile cannot hang us.
  int fd = openat(dfd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return refuse(refused::missing);
    if (err == ELOOP) return refuse(refused::notPlain);
    return refuse(refused::unreadable, std::strerror(err));
  }
  fdCloser c{fd};

  struct stat st {};
  if (fstat(fd, &st) != 0) return refuse(refused::unreadable, std::strerror(errno));
  // The descriptor must point at the same inode as the earlier lstat, so an entry swapped in
  // between is refused as not plain.
  if (!S_ISREG(st.st_mode) || st.st_dev != before.st_dev || st.st_ino != before.st_ino)
    return refuse(refused::notPlain);
  // A second hard link means the content also lives under another name, so the file is refused
  // before its owner is looked at.
  if (st.st_nlink != 1) return refuse(refused::linked);
  // An owner string that is not a decimal id, the empty one included, is refused the same way as a
  // different owner.
  if (auto uid = uidOf(owner); !uid || *uid != st.st_uid) return refuse(refused::foreign);

  // Only the entry that was checked goes; anything put in its place stays.
  auto consume = [&] {
    struct stat now {};
    if (fstatat(dfd, n.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
      unlinkat(dfd, n.c_str(), 0);
  };
  // The owner's own file, refused for its size, may still hold what it was
  // meant to carry (a key): it is not left lying in the folder.
  if (st.st_size < 0 || uint64_t(st.st_size) > limit) {
    consume();
    return refuse(refused::tooLarge);
  }

  std::string out;
  int err = 0;
  // The file can grow after fstat, so the read applies the limit again; a read error leaves the
  // file in place, while one that grew past the limit is removed like an oversized one.
  switch (readBounded(fd, limit, out, err)) {
    case readEnd::failed: return refuse(refused::unreadable, std::strerror(err));
    case readEnd::tooLarge: consume(); return refuse(refused::tooLarge);
    case readEnd::ok: break;
  }
  consume();
  return out;
}

// Reads a named regular file of at most limit bytes without removing it; links, FIFOs, folders,
// missing entries and bad names all give nullopt. With writer::system the file must also be owned
// by root; otherwise neither owner nor link count is checked.
std::optional<std::string> folder::read(std::string_view name, size_t limit, writer by) {
  const std::string n = nameText(name);
  if (!validName(n)) return std::nullopt;
  // Non-blocking: a FIFO opens at once (and is refused below), a leased file fails.
  int fd = openat(int(h_), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  fdCloser c{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 || uint64_t(st.st_size) > limit)
    return std::nullopt;
  if (by == writer::system && st.st_uid != 0) return std::nullopt;
  std::string out;
  int err = 0;
  if (readBounded(fd, limit, out, err) != readEnd::ok) return std::nullopt;
  return out;
}

// Writes data under name by way of the side name name+suffix and a rename inside the folder; both
// names must be plain, e.g. "b" with ".tmp" uses "b.tmp".
Error folder::replace(std::string_view name, std::string_view data, std::string_view suffix, unsigned mode) {
  const int dfd = int(h_);
  const std::string n = nameText(name), tmp = n + std::string(suffix);
  const std::string shown = (path_ / tmp).string();
  if (!validName(n) || !validName(tmp)) return Error("write " + shown + ": not a plain file name");
  // A leftover of any kind goes, link or not; then only a fresh file of ours will do.
  unlinkat(dfd, tmp.c_str(), 0);
  // O_EXCL with O_NOFOLLOW fails on anything already at the side name, so the data only goes into
  // a file this call just created, kept at 0600 until the mode is set.
  int fd = openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error("open " + shown + ": " + std::strerror(errno));
  // The folder's group, as a setgid folder would hand on; readers the folder's
  // inherited access list names get their entry from it at creation.
  (void)!fchown(fd, uid_t(-1), gid_t(group_));
  Error e;
  // The mode is set after the group change, since a change of owner or group can clear set-id
  // bits, and fchmod gives the exact bits where the creation mode is reduced by the umask. A
  // failed group change is not reported.
  if (fchmod(fd, mode_t(mode)) != 0) e = Error("chmod " + shown + ": " + std::strerror(errno));
  if (!e) e = writeAll(fd, data, shown);
  if (::close(fd) != 0 && !e) e = Error("close " + shown + ": " + std::strerror(errno));
  if (!e && renameat(dfd, tmp.c_str(), dfd, n.c_str()) != 0) e = Error("rename " + (path_ / n).string() + ": " + std::strerror(errno));
  // On any failure the side file is removed, and the old file stays as it was.
  if (e) unlinkat(dfd, tmp.c_str(), 0);
  return e;
}

// Makes a new file only: O_EXCL fails if any entry, even a dangling link, has the name. fchmod
// then sets mode exactly, since the creation mode is reduced by the umask.
Error folder::create(std::string_view name, std::string_view data, unsigned mode) {
  const std::string n = nameText(name), shown = (path_ / n).string();
  if (!validName(n)) return Error("open " + shown + ": not a plain file name");
  int fd = openat(int(h_), n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_t(mode));
  if (fd < 0) return Error("open " + shown + ": " + std::strerror(errno));
  Error e;
  if (fchmod(fd, mode_t(mode)) != 0) e = Error("chmod " + shown + ": " + std::strerror(errno));
  if (!e) e = writeAll(fd, data, shown);
  if (::close(fd) != 0 && !e) e = Error("close " + shown + ": " + std::strerror(errno));
  return e;
}

// Looks at the entry itself: a link, even a dangling one, counts, a directory does not, and a bad
// name gives false.
bool folder::has(std::string_view name) {
  const std::string n = nameText(name);
  struct stat st {};
  return validName(n) && fstatat(int(h_), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode);
}

// unlinkat without AT_REMOVEDIR removes the entry itself, a link rather than its target, and fails
// on a directory.
bool folder::remove(std::string_view name) {
  const std::string n = nameText(name);
  return validName(n) && unlinkat(int(h_), n.c_str(), 0) == 0;
}

}  // namespace heron::sys
