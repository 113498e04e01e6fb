#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/close_range.h>

#include <poll.h>
#include <spawn.h>

#include <cerrno>
#include <chrono>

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
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK);
  pid_t child = -1;
  int rc = posix_spawn(&child, path.c_str(), &fa, &at, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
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
  if (late) kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (late || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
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
