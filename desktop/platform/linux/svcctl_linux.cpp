// The Linux service manager's control side: the registration is a root-owned
// service.json in the install folder; start, query and stop go through the
// service layer's root-only run folder and its control socket
// (platform/svchost.h).
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <linux/close_range.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <thread>
#include <tuple>
#include <vector>

#include "core/devsettings.h"
#include "core/state.h"
#include "platform/linux/proc_linux.h"
#include "platform/linux/rootdir_linux.h"
#include "platform/svcctl.h"
#include "platform/svchost.h"
#include "platform/sys.h"

extern char** environ;

namespace heron::svc {

using heron::serviceRunDir;
using heron::serviceRunEnv;
using heron::requestStop;
using heron::serviceStatusRead;

using nlohmann::json;

const char* const installedExe = "HeronVPN";
// No driver library on Linux: the TUN node and wireguard-go come with the system.
const char* const driverLibrary = "";

static sysErr posixErr(const std::string& what, int err = errno) {
  return sysErr{uint32_t(err ? err : EIO), what + ": " + std::strerror(err)};
}

static std::optional<uid_t> parseUid(const std::string& s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v >= uint64_t(uid_t(-1))) return std::nullopt;  // (uid_t)-1 means "no user"
  return uid_t(v);
}

// The account that asked for the set-up: the dashboard's elevation goes
// through pkexec, which names it; without it, whoever started the set-up had
// root already. The value can only narrow what is accepted, never widen it.
static uid_t askingUid() {
  auto v = sys::env("PKEXEC_UID");
  if (v.empty()) return getuid();
  auto uid = parseUid(v);
  return uid ? *uid : uid_t(-1);
}

bool validAccount(const std::string& sid) {
  auto uid = parseUid(sid);
  if (!uid) return false;
  struct passwd pw {}, *found = nullptr;
  char buf[4096];
  if (getpwuid_r(*uid, &pw, buf, sizeof buf, &found) != 0 || !found) return false;
  // Root is accepted only for root's own set-up, never on a user's behalf.
  return *uid != 0 || askingUid() == uid_t(0);
}

std::string currentAccount() { return std::to_string(getuid()); }

// Root owns the folder, and an access entry lets in the allowed account
// alone: its primary group may be shared with system accounts (nogroup is).
std::string folderDescriptor(const std::string& sid) { return "owner=0 user=" + sid + " mode=0770"; }
std::string serviceDescriptor(const std::string& sid) { return "user=" + sid; }

namespace {

// POSIX access lists as the kernel takes them in system.posix_acl_*: a
// version, then entries of tag, permissions and id, sorted by tag and id.
constexpr uint16_t aclUserObj = 0x01, aclUser = 0x02, aclGroupObj = 0x04, aclMask = 0x10, aclOther = 0x20;
constexpr uint32_t aclNoId = 0xFFFFFFFFu;

std::string aclXattr(std::initializer_list<std::tuple<uint16_t, uint16_t, uint32_t>> entries) {
  std::string out;
  auto le = [&out](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) out += char((v >> (8 * i)) & 0xFF);
  };
  le(2, 4);
  for (auto [tag, perm, id] : entries) {
    le(tag, 2);
    le(perm, 2);
    le(id, 4);
  }
  return out;
}

// The folder: root and the account may do everything, nobody else anything.
// What is made inside starts readable by the account (the service's
// heartbeat), as far as the mode it is made with lets the mask through.
sysErr allowOnly(int fd, uid_t user, const fs::path& path) {
  const std::string access = aclXattr({{aclUserObj, 7, aclNoId},
                                       {aclUser, 7, uint32_t(user)},
                                       {aclGroupObj, 0, aclNoId},
                                       {aclMask, 7, aclNoId},
                                       {aclOther, 0, aclNoId}});
  const std::string inherited = aclXattr({{aclUserObj, 7, aclNoId},
                                          {aclUser, 4, uint32_t(user)},
                                          {aclGroupObj, 0, aclNoId},
                                          {aclMask, 7, aclNoId},
                                          {aclOther, 0, aclNoId}});
  if (fsetxattr(fd, "system.posix_acl_access", access.data(), access.size(), 0) != 0 ||
      fsetxattr(fd, "system.posix_acl_default", inherited.data(), inherited.size(), 0) != 0) {
    int err = errno;
    if (err == EOPNOTSUPP)
      return sysErr{uint32_t(err), "set the access list of " + path.string() +
                                       ": its file system keeps none, so the folder cannot be given to one account"};
    return posixErr("set the access list of " + path.string(), err);
  }
  return {};
}

// What an older set-up's folder held was open to the user's whole group; the
// tunnel is stopped while the set-up runs, so none of it is needed: it goes,
// and the service and the dashboard make their files afresh under the new rules.
void clearOut(int fd) {
  int dup = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return;
  DIR* d = fdopendir(dup);
  if (!d) {
    close(dup);
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  closedir(d);
  for (auto& n : names)
    if (unlinkat(fd, n.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM))
      unlinkat(fd, n.c_str(), AT_REMOVEDIR);  // an empty folder; a full one stays
}

}  // namespace

sysErr lockDown(const fs::path& path, const std::string& descriptor) {
  unsigned owner = 0, user = 0, mode = 0;
  char tail = 0;
  if (std::sscanf(descriptor.c_str(), "owner=%u user=%u mode=%o%c", &owner, &user, &mode, &tail) != 3)
    return sysErr{87, "bad folder descriptor \"" + descriptor + "\""};
  struct passwd pw {}, *found = nullptr;
  char buf[4096];
  if (getpwuid_r(uid_t(user), &pw, buf, sizeof buf, &found) != 0 || !found)
    return sysErr{1332, "no account with id " + std::to_string(user)};
  const fs::path parent = path.parent_path();
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return sysErr{87, "bad folder path " + path.string()};
  int pfd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) return posixErr("open " + parent.string());
  // Only the folder itself, never through a link: a link or file planted in
  // its place is removed (what it points at stays) and a fresh folder made.
  int fd = -1;
  sysErr e;
  for (int attempt = 0; fd < 0 && !e; attempt++) {
    if (attempt == 3) {
      e = sysErr{EBUSY, "open " + path.string() + ": something kept taking the folder\u2019s place"};
      break;
    }
    fd = openat(pfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) break;
    if (errno == ENOENT) {
      if (mkdirat(pfd, name.c_str(), 0700) != 0 && errno != EEXIST) e = posixErr("mkdir " + path.string());
    } else if (errno == ELOOP || errno == ENOTDIR) {
      if (unlinkat(pfd, name.c_str(), 0) != 0 && errno != ENOENT) e = posixErr("remove " + path.string());
    } else {
      e = posixErr("open " + path.string());
    }
  }
  close(pfd);
  if (e) return e;
  // Owner first: a folder made earlier by another account stops being theirs.
  if (fchown(fd, uid_t(owner), gid_t(0)) != 0)
    e = posixErr("chown " + path.string());
  else if (fchmod(fd, mode_t(mode)) != 0)
    e = posixErr("chmod " + path.string());
  else
    e = allowOnly(fd, uid_t(user), path);
  if (!e) clearOut(fd);
  close(fd);
  return e;
}

namespace {

fs::path regPath() { return A().P.install / "service.json"; }

// The registration, trusted only when root owns it and only root can change it:
// root runs the command line it names.
std::expected<json, sysErr> readReg() {
  // Checked and read through one descriptor, so the file checked is the file read.
  sys::ownedFd fd(::open(regPath().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0)
    return std::unexpected(sysErr{1060, "The specified service does not exist as an installed service."});
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) || st.st_size > 65536)
    return std::unexpected(sysErr{1060, "the service registration " + regPath().string() + " isn\u2019t owned by root"});
  std::string text(size_t(st.st_size), '\0');
  ssize_t n = pread(fd.get(), text.data(), text.size(), 0);
  text.resize(n > 0 ? size_t(n) : 0);
  json j = json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("exe") || !j["exe"].is_string())
    return std::unexpected(sysErr{1060, "the service registration " + regPath().string() + " is damaged"});
  return j;
}

sysErr writeReg(const json& j) {
  if (auto e = sys::writeFileAtomic(regPath(), j.dump(2) + "\n", 0644)) return sysErr{5, e.msg};
  chmod(regPath().c_str(), 0644);  // the umask may have narrowed it
  return {};
}

json registration(const fs::path& exe, const json& old) {
  json j = {{"name", serviceName},
            {"displayName", displayName},
            {"description", description},
            {"type", 16},
            {"start", 3},
            {"errorControl", 1},
            {"account", "root"},
            {"exe", exe.string()},
            {"commandLine", "\"" + exe.string() + "\" --service"}};
  if (old.is_object() && old.contains("allowedUid")) j["allowedUid"] = old["allowedUid"];
  return j;
}

bool isRoot() { return geteuid() == 0; }

// The service layer's view; no readable status reads as stopped.
int currentState() {
  auto r = serviceStatusRead(serviceRunDir());
  return r ? int(r->Status.State) : stateStopped;
}

// Why root must not run exe as the service, or empty: it must be a plain
// file that root owns and only root can change, in a folder (and on a path)
// only root can change.
std::string untrustedExe(const fs::path& exe) {
  auto dir = sys::openRootDir(exe.parent_path());
  if (!dir) return dir.error();
  sys::ownedFd fd(openat(dir->get(), exe.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errno == ELOOP ? "it is a link" : std::strerror(errno);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "it isn\u2019t a plain file";
  if (st.st_uid != 0) return "it isn\u2019t root\u2019s";
  if (st.st_mode & 022) return "it can be changed by accounts other than root";
  return {};
}

class linuxService final : public service {
 public:
  linuxService(json reg) : reg_(std::move(reg)) {}

  std::expected<int, sysErr> state() override { return currentState(); }

  sysErr start() override {
    // Nothing here can lift a process to root: an ordinary account would
    // only start a service that cannot make the tunnel.
    if (!isRoot()) return sysErr{5, "starting the tunnel service needs administrator rights on this system"};
    auto run = sys::openPrivateDir(serviceRunDir(), true);
    if (!run) return sysErr{5, run.error()};
    if (currentState() != stateStopped)
      return sysErr{errAlreadyRunning, "An instance of the service is already running."};
    std::string exe = reg_["exe"].get<std::string>();
    if (auto why = untrustedExe(exe); !why.empty()) return sysErr{5, "refusing to run " + exe + ": " + why};
    // An absent status right after the start then means "not reported yet".
    unlinkat(run->get(), "status.json", 0);
    if (auto e = launch(exe)) return e;
    // Like the Windows manager, the start counts once the service has checked
    // in (its first report), not when the process merely exists. A look is
    // one small read, and a connect waits on it, so it is looked for often.
    for (int i = 0; i < 2500; i++) {
      if (sys::readAt(run->get(), "status.json", 4096)) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return sysErr{1053, "the Tarn Tunnel service didn\u2019t answer its start within 5 seconds"};
  }

  sysErr stop() override {
    if (currentState() == stateStopped) return sysErr{errNotActive, "The service has not been started."};
    if (auto e = requestStop(serviceRunDir())) return sysErr{errNotActive, e.msg};
    return {};
  }

  sysErr configure(const fs::path& exe) override {
    reg_ = registration(exe, reg_);
    return writeReg(reg_);
  }

  allowErr allow(const std::string& descriptor) override {
    unsigned uid = 0;
    char tail = 0;
    if (std::sscanf(descriptor.c_str(), "user=%u%c", &uid, &tail) != 1)
      return {sysErr{87, "bad service descriptor \"" + descriptor + "\""}, true};
    reg_["allowedUid"] = uid;
    return {writeReg(reg_), false};
  }

 private:
  sysErr launch(const std::string& path) {
    // Like a service manager, the service gets a clean environment: only the
    // folders it works in (tests move them) and a fixed search path, never
    // what the caller's environment happens to carry (LD_PRELOAD, PATH, …).
    std::vector<std::string> envs{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    for (const char* name : {"ProgramData", "ProgramFiles", "LOCALAPPDATA", "TMPDIR"})
      if (auto v = sys::env(name); !v.empty()) envs.push_back(std::string(name) + "=" + v);
    envs.push_back(std::string(serviceRunEnv) + "=" + serviceRunDir().string());
    for (auto& v : dev::serviceEnv()) envs.push_back(v);
    int err = sys::spawnDetached(path, {"--service"}, &envs);
    if (err > 0) return sysErr{1053, "couldn\u2019t start " + path + ": " + std::strerror(err)};
    if (err != 0) return sysErr{1053, "couldn\u2019t start " + path};
    return {};
  }

  json reg_;
};

class linuxManager final : public manager {
 public:
  std::expected<std::unique_ptr<service>, sysErr> open(uint32_t access) override {
    auto reg = readReg();
    if (!reg) return std::unexpected(reg.error());
    if (!isRoot()) {
      // Beyond reading its status, only the account the set-up allowed may use it.
      bool allowed = reg->contains("allowedUid") && (*reg)["allowedUid"].is_number_unsigned() &&
                     (*reg)["allowedUid"].get<uint64_t>() == getuid();
      if ((access & ~(accQueryStatus | accStart | accStop)) || ((access & (accStart | accStop)) && !allowed))
        return std::unexpected(sysErr{5, "Access is denied."});
    }
    return std::make_unique<linuxService>(std::move(*reg));
  }

  std::expected<std::unique_ptr<service>, sysErr> create(const fs::path& exe) override {
    if (!isRoot()) return std::unexpected(sysErr{5, "Access is denied."});
    json reg = registration(exe, json());
    if (auto e = writeReg(reg)) return std::unexpected(e);
    return std::make_unique<linuxService>(std::move(reg));
  }
};

}  // namespace

std::string allowedAccount() {
  auto reg = readReg();
  if (!reg || !reg->contains("allowedUid") || !(*reg)["allowedUid"].is_number_unsigned()) return {};
  auto uid = (*reg)["allowedUid"].get<uint64_t>();
  return uid < uint64_t(uid_t(-1)) ? std::to_string(uid) : std::string();
}

std::expected<std::unique_ptr<manager>, sysErr> connect(bool full) {
  if (full && !isRoot()) return std::unexpected(sysErr{5, "the set-up needs administrator rights: Access is denied."});
  return std::make_unique<linuxManager>();
}

// Root runs the set-up itself; anyone else asks polkit through pkexec.
std::expected<std::optional<uint32_t>, sysErr> runElevated(const fs::path& exe, const std::vector<std::string>& args,
                                                          uint32_t timeoutMs) {
  std::vector<std::string> cmd;
  bool viaPkexec = !isRoot();
  if (viaPkexec) {
    // Where Debian puts it; never whatever the search path offers.
    if (access(sys::pkexecPath, X_OK) != 0)
      return std::unexpected(sysErr{1, "the set-up needs administrator rights, and pkexec isn\u2019t installed to ask for them"});
    cmd.push_back(sys::pkexecPath);
  }
  cmd.push_back(exe.string());
  cmd.insert(cmd.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : cmd) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) return std::unexpected(posixErr("starting the set-up"));
  if (pid == 0) {
    close_range(3u, ~0u, CLOSE_RANGE_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      uint32_t code = WIFEXITED(st) ? uint32_t(WEXITSTATUS(st)) : uint32_t(128 + WTERMSIG(st));
      if (viaPkexec && code == 126) return std::unexpected(sysErr{errCancelled, "The operation was canceled by the user."});
      return std::optional<uint32_t>(code);
    }
    if (r < 0 && errno != EINTR) return std::optional<uint32_t>();
    if (std::chrono::steady_clock::now() >= deadline) {
      // Still running: someone must reap it when it ends.
      try {
        std::thread([pid] {
          try {
            int st;
            while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
          } catch (...) {
          }
        }).detach();
      } catch (...) {
        // No thread to spare: the set-up is left unreaped, a zombie until we end.
      }
      return std::optional<uint32_t>(stillActive);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace heron::svc
