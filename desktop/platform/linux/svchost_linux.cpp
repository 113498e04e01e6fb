// The Linux service layer's service side: a run folder with a pid file and a
// status file, and SIGTERM/SIGINT as the stop control (see svchost.h).
#include "platform/svchost.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/jsonutil.h"
#include "core/state.h"
#include "platform/sys.h"

namespace heron {

namespace fs = std::filesystem;

namespace {

constexpr const char* pidName = "service.pid";
constexpr const char* statusName = "status.json";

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

class fileSink : public statusSink {
 public:
  explicit fileSink(fs::path runDir) : path_(std::move(runDir) / statusName) {}
  void report(const svcStatus& s) override {
    std::lock_guard l(mu_);
    cur_ = s;
    // A failed write leaves the last report; the control side then waits.
    (void)sys::writeFileAtomic(path_, statusText(s, sys::pid()), 0644);
  }
  svcStatus current() {
    std::lock_guard l(mu_);
    return cur_;
  }

 private:
  fs::path path_;
  std::mutex mu_;
  svcStatus cur_;
};

Error checkRunDir(const fs::path& dir) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return Error("the service folder is missing");
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 07777) != 0700)
    return Error("the service folder isn’t the service manager’s");
  return {};
}

// Opens the pid file; when lock, also takes it (nonblocking). -1 on failure.
int openPidFile(const fs::path& dir, bool create) {
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  return open((dir / pidName).c_str(), flags, 0644);
}

// Whether a live service holds the pid file.
bool heldByService(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    flock(fd, LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

struct sigSave {
  struct sigaction term {}, intr {}, hup {};
};

}  // namespace

fs::path serviceRunDir() { return A().P.shared / "service"; }

Error serviceDispatch(const std::string&, serviceHandler handler) {
  auto runEnv = sys::env(serviceRunEnv);
  if (runEnv.empty()) return Error("not started by the service manager");
  fs::path dir = runEnv;
  if (auto e = checkRunDir(dir)) return e;

  // Opening an existing pid file changes nothing, so a refused start leaves
  // a running service's files alone.
  int pidFd = openPidFile(dir, true);
  if (pidFd < 0) return Error(std::string("the service’s pid file: ") + std::strerror(errno));
  if (flock(pidFd, LOCK_EX | LOCK_NB) != 0) {
    close(pidFd);
    return Error("the service is already running");
  }
  std::string pidText = std::to_string(sys::pid()) + "\n";
  if (ftruncate(pidFd, 0) != 0 || pwrite(pidFd, pidText.data(), pidText.size(), 0) != ssize_t(pidText.size())) {
    Error e(std::string("the service’s pid file: ") + std::strerror(errno));
    close(pidFd);
    return e;
  }

  int sigPipe[2];
  int donePipe[2];
  if (pipe2(sigPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    close(pidFd);
    return Error(std::string("pipe: ") + std::strerror(errno));
  }
  if (pipe2(donePipe, O_CLOEXEC) != 0) {
    close(sigPipe[0]);
    close(sigPipe[1]);
    close(pidFd);
    return Error(std::string("pipe: ") + std::strerror(errno));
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

  fileSink sink(dir);
  controlChan chan;
  std::pair<bool, uint32_t> result{false, 0};
  std::thread body([&] {
    result = handler({}, chan, sink);
    char b = 1;
    (void)!write(donePipe[1], &b, 1);
  });

  for (;;) {
    pollfd fds[2] = {{sigPipe[0], POLLIN, 0}, {donePipe[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;  // cannot happen with valid descriptors; wait for the body below
    }
    if (fds[1].revents) break;
    if (fds[0].revents) {
      unsigned char sig[16];
      ssize_t n = read(sigPipe[0], sig, sizeof sig);
      for (ssize_t i = 0; i < n; i++)
        if (sig[i] == SIGTERM || sig[i] == SIGINT) chan.send({ctlStop, sink.current()});
    }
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

  sigaction(SIGTERM, &saved.term, nullptr);
  sigaction(SIGINT, &saved.intr, nullptr);
  sigaction(SIGHUP, &saved.hup, nullptr);
  sigWrite = -1;
  for (int fd : {sigPipe[0], sigPipe[1], donePipe[0], donePipe[1]}) close(fd);
  // Removed while still locked, so no second service ever sees it half-done.
  unlink((dir / pidName).c_str());
  close(pidFd);
  return {};
}

std::optional<svcRecord> serviceStatusRead(const fs::path& runDir) {
  auto text = sys::readFile(runDir / statusName);
  if (!text) return std::nullopt;
  auto j = ojson::parse(*text, nullptr, false);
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
  if (r.Status.State != svcStopped) {
    int fd = openPidFile(runDir, false);
    bool live = fd >= 0 && heldByService(fd);
    if (fd >= 0) close(fd);
    if (!live) r.Status = {.State = svcStopped, .Win32ExitCode = r.Status.Win32ExitCode,
                           .ServiceSpecificExitCode = r.Status.ServiceSpecificExitCode};
  }
  return r;
}

Error signalStop(const fs::path& runDir) {
  int fd = openPidFile(runDir, false);
  if (fd < 0) return Error("the service isn’t running");
  // Only a pid file held by a live service names a process worth signalling;
  // a stale one may name anything by now.
  if (!heldByService(fd)) {
    close(fd);
    return Error("the service isn’t running");
  }
  char buf[32] = {};
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  close(fd);
  long pid = n > 0 ? std::strtol(buf, nullptr, 10) : 0;
  if (pid <= 0) return Error("the service isn’t running");
  if (kill(pid_t(pid), SIGTERM) != 0) return Error(std::string("stopping the service: ") + std::strerror(errno));
  return {};
}

}  // namespace heron
