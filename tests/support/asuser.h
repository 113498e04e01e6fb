#pragma once
// Runs a piece of a test as another account, in a forked child (the test
// itself stays root): gives what fn returned there, or why it could not run.
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace heron::test {

inline std::string inChildAs(uid_t uid, gid_t gid, const std::function<std::string()>& fn) {
  int p[2];
  if (pipe(p) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid < 0) {
    close(p[0]);
    close(p[1]);
    return "fork failed";
  }
  if (pid == 0) {
    close(p[0]);
    std::string out = setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0
                          ? fn()
                          : "couldn't drop root";
    (void)!write(p[1], out.data(), out.size());
    _exit(0);
  }
  close(p[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  close(p[0]);
  waitpid(pid, nullptr, 0);
  return got;
}

}  // namespace heron::test
