// The Linux service layer's service side and its control helpers: a
// root-only run folder worked on through its descriptor, a lock, a status
// file and a control socket (see svchost.h).
#include "platform/svchost.h"
#include "platform/serviceproc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/jsonutil.h"
#include "core/state.h"
#include "core/tasks.h"
#include "platform/linux/rootdir_linux.h"
#include "platform/sys.h"

namespace heron {

namespace fs = std::filesystem;

namespace {

constexpr const char* lockName = "service.lock";
constexpr const char* statusName = "status.json";
constexpr const char* controlName = "control";
constexpr size_t statusMax = 4096;

std::atomic<int> sigWrite{-1};

// Only writes the signal number; the loop in serviceDispatch does the work.
void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  int fd = sigWrite.load();
  if (fd >= 0) (void)!write(fd, &b, 1);
  errno = saved;
}

std::string statusText(const svcStatus& s, int64_t pid) {
  ojson j;
  j["state"] = s.State;
  j["accepts"] = s.Accepts;
  j["win32ExitCode"] = s.Win32ExitCode;
  j["serviceSpecificExitCode"] = s.ServiceSpecificExitCode;
  j["pid"] = pid;
  return j.dump();
}

std::optional<svcRecord> parseStatus(std::string_view text) {
  auto j = ojson::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  svcRecord r;
  auto num = [&](const char* k) -> uint32_t {
    auto it = j.find(k);
    return it != j.end() && it->is_number_unsigned() ? it->get<uint32_t>() : 0;
  };
  r.Status.State = num("state");
  r.Status.Accepts = num("accepts");
  r.Status.Win32ExitCode = num("win32ExitCode");
  r.Status.ServiceSpecificExitCode = num("serviceSpecificExitCode");
  if (auto it = j.find("pid"); it != j.end() && it->is_number_integer()) r.PID = it->get<int64_t>();
  return r;
}

// The socket named through the folder's descriptor, so no path is walked again.
socklen_t controlAddr(int dirFd, sockaddr_un& a) {
  a = {};
  a.sun_family = AF_UNIX;
  int n = std::snprintf(a.sun_path, sizeof a.sun_path, "/proc/self/fd/%d/%s", dirFd, controlName);
  return socklen_t(offsetof(sockaddr_un, sun_path) + size_t(n) + 1);
}

bool peerIsRoot(int fd) {
  ucred c {};
  socklen_t len = sizeof c;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &len) == 0 && c.uid == 0;
}

void setTimeouts(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One line from fd, without its line end; nullopt on a timeout, an early end
// or more than max bytes.
std::optional<std::string> readLine(int fd, size_t max) {
  std::string text;
  char buf[512];
  while (text.find('\n') == std::string::npos) {
    if (text.size() > max) return std::nullopt;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    text.append(buf, size_t(n));
  }
  text.resize(text.find('\n'));
  return text;
}

// One request to the running service: its answer, or nullopt when none came.
std::optional<svcRecord> ask(int dirFd, std::string_view cmd) {
  sys::ownedFd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return std::nullopt;
  setTimeouts(s.get(), 2000);
  sockaddr_un a;
  socklen_t len = controlAddr(dirFd, a);
  if (connect(s.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || !peerIsRoot(s.get())) return std::nullopt;
  std::string line = std::string(cmd) + "\n";
  if (send(s.get(), line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) return std::nullopt;
  auto reply = readLine(s.get(), statusMax);
  return reply ? parseStatus(*reply) : std::nullopt;
}

class fileSink : public statusSink {
 public:
  explicit fileSink(int dirFd) : dirFd_(dirFd) {}
  void report(const svcStatus& s) override {
    std::lock_guard l(mu_);
    cur_ = s;
    // A failed write leaves the last report; the control side then waits.
    (void)sys::writeAtomicAt(dirFd_, statusName, statusText(s, sys::pid()), 0600);
  }
  svcStatus current() {
    std::lock_guard l(mu_);
    return cur_;
  }

 private:
  int dirFd_;
  std::mutex mu_;
  svcStatus cur_;
};

// Answers one connection on the control socket: root only, one short line.
void answer(int listenFd, fileSink& sink, controlChan& chan) {
  sys::ownedFd c(accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
  if (!c || !peerIsRoot(c.get())) return;
  setTimeouts(c.get(), 1000);
  auto req = readLine(c.get(), 64);
  if (!req) return;
  svcStatus cur = sink.current();
  if (*req == "stop")
    chan.send({ctlStop, cur});
  else if (*req != "query")
    return;
  std::string out = statusText(cur, sys::pid()) + "\n";
  (void)!send(c.get(), out.data(), out.size(), MSG_NOSIGNAL);
}

std::string posixText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

struct sigSave {
  struct sigaction term {}, intr {}, hup {};
};

}  // namespace

void prepareServiceProcess() {
  (void)!chdir("/");
  // Not dumpable: no core file, and /proc/PID and ptrace are root's alone.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Nor where the system is set to dump such processes anyway (suid_dumpable 2).
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

fs::path serviceRunDir() { return A().P.shared.parent_path() / "HeronVPN-service"; }

Error serviceDispatch(const std::string&, serviceHandler handler) {
  auto runEnv = sys::env(serviceRunEnv);
  if (runEnv.empty()) return Error("not started by the service manager");
  // Held for the whole run: a folder renamed or replaced later changes nothing here.
  auto dir = sys::openPrivateDir(runEnv, false);
  if (!dir) return Error(dir.error());
  int dfd = dir->get();

  // Opening an existing lock file changes nothing, so a refused start leaves
  // a running service's files alone.
  sys::ownedFd lock(openat(dfd, lockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return Error(posixText("the service\u2019s lock file"));
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return Error("the service is already running");

  // Only a live service holds the lock, so a socket left here is a dead one's.
  unlinkat(dfd, controlName, 0);
  sys::ownedFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un addr;
  socklen_t addrLen = controlAddr(dfd, addr);
  if (!listener || bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), addrLen) != 0 ||
      listen(listener.get(), 8) != 0)
    return Error(posixText("the service\u2019s control socket"));

  int sigPipe[2];
  int donePipe[2];
  if (pipe2(sigPipe, O_CLOEXEC | O_NONBLOCK) != 0) return Error(posixText("pipe"));
  if (pipe2(donePipe, O_CLOEXEC) != 0) {
    close(sigPipe[0]);
    close(sigPipe[1]);
    return Error(posixText("pipe"));
  }
  // A handler, not a blocked mask: a mask would be inherited by the device
  // programs the tunnel starts, and they must still see SIGTERM.
  sigWrite = sigPipe[1];
  sigSave saved;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, &saved.term);
  sigaction(SIGINT, &sa, &saved.intr);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGHUP, &ign, &saved.hup);

  fileSink sink(dfd);
  controlChan chan;
  std::pair<bool, uint32_t> result{false, 0};
  std::thread body([&] {
    if (!caught([&] { result = handler({}, chan, sink); })) result = {true, 1};
    char b = 1;
    (void)!write(donePipe[1], &b, 1);
  });

  for (;;) {
    pollfd fds[3] = {{sigPipe[0], POLLIN, 0}, {donePipe[0], POLLIN, 0}, {listener.get(), POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;  // cannot happen with valid descriptors; wait for the body below
    }
    if (fds[1].revents) break;
    if (fds[0].revents) {
      unsigned char sig[16];
      ssize_t n = read(sigPipe[0], sig, sizeof sig);
      for (ssize_t i = 0; i < n; i++)
        if (sig[i] == SIGTERM || sig[i] == SIGINT) caught([&] { chan.send({ctlStop, sink.current()}); });
    }
    // A request that failed half-way is dropped; the service goes on.
    if (fds[2].revents) caught([&] { answer(listener.get(), sink, chan); });
  }
  body.join();

  svcStatus fin{.State = svcStopped};
  if (result.first) {
    fin.Win32ExitCode = serviceSpecificError;
    fin.ServiceSpecificExitCode = result.second;
  } else {
    fin.Win32ExitCode = result.second;
  }
  sink.report(fin);
  // Gone before the lock is let go, so a next service finds no live socket.
  listener.reset();
  unlinkat(dfd, controlName, 0);

  sigaction(SIGTERM, &saved.term, nullptr);
  sigaction(SIGINT, &saved.intr, nullptr);
  sigaction(SIGHUP, &saved.hup, nullptr);
  sigWrite = -1;
  for (int fd : {sigPipe[0], sigPipe[1], donePipe[0], donePipe[1]}) close(fd);
  return {};
}

std::optional<svcRecord> serviceStatusRead(const fs::path& runDir) {
  auto dir = sys::openPrivateDir(runDir, false);
  if (!dir) return std::nullopt;
  if (auto live = ask(dir->get(), "query")) return live;
  auto text = sys::readAt(dir->get(), statusName, statusMax);
  if (!text) return std::nullopt;
  auto r = parseStatus(*text);
  // Nobody answered, so whatever it claims, no service runs.
  if (r && r->Status.State != svcStopped)
    r->Status = {.State = svcStopped, .Win32ExitCode = r->Status.Win32ExitCode,
                 .ServiceSpecificExitCode = r->Status.ServiceSpecificExitCode};
  return r;
}

Error requestStop(const fs::path& runDir) {
  auto dir = sys::openPrivateDir(runDir, false);
  if (!dir || !ask(dir->get(), "stop")) return Error("the service isn\u2019t running");
  return {};
}

}  // namespace heron
