#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/close_range.h>

#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/text.h"
#include "platform/linux/proc_linux.h"
#include "platform/sys.h"

namespace heron::sys {

// Double fork: the middle child exits at once and is reaped here, so the
// program is adopted by init and never lingers as our zombie. A close-on-exec
// pipe tells whether exec succeeded. Only async-signal-safe calls run between
// fork and exec, since other threads may hold locks.
int spawnDetached(const fs::path& exe, const std::vector<std::string>& args, const std::vector<std::string>* env) {
  std::string path = exe.string();
  std::vector<char*> argv;
  argv.push_back(path.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopy = env ? *env : std::vector<std::string>{};
  std::vector<char*> envp;
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return errno;

  pid_t mid = fork();
  if (mid < 0) {
    int err = errno;
    close(pipefd[0]);
    close(pipefd[1]);
    return err;
  }
  if (mid == 0) {
    close(pipefd[0]);
    setsid();
    pid_t child = fork();
    if (child != 0) _exit(child < 0 ? 1 : 0);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      if (null > 2) close(null);
    }
    // Descriptors the parent opened without close-on-exec (lock files,
    // sockets) must not leak into the program.
    close_range(3u, ~0u, CLOSE_RANGE_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (env)
      execve(argv[0], argv.data(), envp.data());
    else
      execv(argv[0], argv.data());
    int err = errno;
    ssize_t w = write(pipefd[1], &err, sizeof err);
    (void)w;
    _exit(127);
  }
  close(pipefd[1]);
  int status = 0;
  while (waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  do {
    n = read(pipefd[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(pipefd[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return n > 0 ? (err ? err : -1) : 0;
}

// Starts a program with fa's streams, no signal blocked and SIGPIPE at its
// default, as a detached start leaves them too, whatever this process has; in
// a process group of its own, so that what it starts can be ended with it.
static int spawnClean(pid_t* child, const std::string& path, const posix_spawn_file_actions_t* fa, char* const* argv,
                      char* const* envp) {
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  sigset_t none, dfl;
  sigemptyset(&none);
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGPIPE);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setsigdefault(&at, &dfl);
  posix_spawnattr_setpgroup(&at, 0);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  int rc = posix_spawn(child, path.c_str(), fa, &at, argv, envp);
  posix_spawnattr_destroy(&at);
  return rc;
}

// Reaps a program started by spawnClean, killed first when late; whatever it
// started in its group and left behind is ended too. The group's id cannot be
// reused before the program itself is reaped, so the kill reaches only them.
static int endGroup(pid_t child, bool late) {
  if (late) kill(-child, SIGKILL);
  siginfo_t info{};
  while (waitid(P_PID, id_t(child), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  kill(-child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// What runCapture and runFed started is reaped before they return, so there
// is nothing left to end here.
void endProcess(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

bool startDetached(const fs::path& exe, const std::vector<std::string>& args) {
  return spawnDetached(exe, args, nullptr) == 0;
}

std::optional<std::string> runCapture(const fs::path& exe, const std::vector<std::string>& args, int timeoutMs) {
  std::string path = exe.string();
  std::vector<std::string> copy = args;
  std::vector<char*> argv{path.data()};
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  // No search path: the program is the one named.
  if (path.empty() || path[0] != '/') return std::nullopt;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Only the three standard streams reach the program.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t child = -1;
  int rc = spawnClean(&child, path, &fa, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return std::nullopt;
  }

  std::string text;
  bool late = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int r = poll(&p, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      late = r == 0;
      if (r < 0) late = true;
      break;
    }
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  close(out[0]);
  int status = endGroup(child, late);
  if (late || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

std::expected<ranProgram, std::string> runFed(const fs::path& exe, const std::vector<std::string>& args,
                                              const std::string& input, const std::vector<std::string>& env,
                                              int timeoutMs) {
  std::string path = exe.string();
  if (path.empty() || path[0] != '/') return std::unexpected(std::string("not an absolute path"));
  std::vector<std::string> copy = args;
  std::vector<char*> argv{path.data()};
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  std::vector<char*> envp;
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The input side is a socket so that a program that stops reading gives
  // EPIPE to a send with MSG_NOSIGNAL rather than a SIGPIPE to this process.
  int in[2], out[2], err[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return std::unexpected(std::string(strerror(errno)));
  if (pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    close(in[0]);
    close(in[1]);
    return std::unexpected(std::string(strerror(e)));
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    return std::unexpected(std::string(strerror(e)));
  }
  shutdown(in[1], SHUT_WR);  // the program's end only reads
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[1], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t child = -1;
  int rc = spawnClean(&child, path, &fa, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(in[1]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    for (int fd : {in[0], out[0], err[0]}) close(fd);
    return std::unexpected(std::string(strerror(rc)));
  }
  fcntl(in[0], F_SETFL, O_NONBLOCK);

  ranProgram r;
  size_t sent = 0;
  int wfd = in[0];
  if (input.empty()) {
    close(wfd);
    wfd = -1;
  }
  int rfd[2] = {out[0], err[0]};
  std::string* into[2] = {&r.out, &r.err};
  bool late = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[4096];
  while (wfd >= 0 || rfd[0] >= 0 || rfd[1] >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    pollfd p[3] = {{wfd, POLLOUT, 0}, {rfd[0], POLLIN, 0}, {rfd[1], POLLIN, 0}};
    int n = poll(p, 3, int(left.count()) + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      late = true;
      break;
    }
    if (wfd >= 0 && p[0].revents) {
      ssize_t w = send(wfd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (w > 0) sent += size_t(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || sent == input.size()) {
        close(wfd);
        wfd = -1;
      }
    }
    for (int i = 0; i < 2; i++) {
      if (rfd[i] < 0 || !p[i + 1].revents) continue;
      ssize_t got = read(rfd[i], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        close(rfd[i]);
        rfd[i] = -1;
      } else {
        into[i]->append(buf, size_t(got));
      }
    }
  }
  for (int fd : {wfd, rfd[0], rfd[1]})
    if (fd >= 0) close(fd);
  // A program that closed its streams may still run: it gets the rest of the time.
  while (!late) {
    siginfo_t info{};
    if (waitid(P_PID, id_t(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child) break;
    if (errno == ECHILD) break;
    if (std::chrono::steady_clock::now() >= deadline) late = true;
    else std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int status = endGroup(child, late);
  r.exitCode = !late && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// iw writes every byte outside printable ASCII (and a backslash, and a space
// at either end) as \xNN; the name is the bytes themselves, kept escaped when
// they are not UTF-8, so that it still compares the same every time.
static std::string iwName(const std::string& m) {
  std::string out;
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < m.size(); i++) {
    int hi, lo;
    if (m[i] == '\\' && i + 3 < m.size() && m[i + 1] == 'x' && (hi = hex(m[i + 2])) >= 0 &&
        (lo = hex(m[i + 3])) >= 0) {
      out += char(hi * 16 + lo);
      i += 3;
    } else {
      out += m[i];
    }
  }
  return validUtf8(out) ? out : m;
}

wifiReport wifiReporter() {
  // iw lists each interface with an indented "ssid NAME" line while joined.
  return {iwPath, {"dev"}, R"(^\s*ssid\s+(.+?)\s*$)", nullptr, iwName};
}

}  // namespace heron::sys
