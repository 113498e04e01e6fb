#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/close_range.h>

#include <cerrno>

#include "platform/sys.h"

namespace heron::sys {

// Double fork: the middle child exits at once and is reaped here, so the
// program is adopted by init and never lingers as our zombie. A close-on-exec
// pipe tells whether exec succeeded. Only async-signal-safe calls run between
// fork and exec, since other threads may hold locks.
bool startDetached(const fs::path& exe, const std::vector<std::string>& args) {
  std::string path = exe.string();
  std::vector<char*> argv;
  argv.push_back(path.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return false;

  pid_t mid = fork();
  if (mid < 0) {
    close(pipefd[0]);
    close(pipefd[1]);
    return false;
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
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  return n == 0;
}

}  // namespace heron::sys
