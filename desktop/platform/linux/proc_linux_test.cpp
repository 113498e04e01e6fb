#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/linux/proc_linux.h"
#include "platform/sys.h"

namespace heron {
namespace {

namespace fs = std::filesystem;

// This process's children, reaped or not yet (another test's web engine may
// have left some running).
std::set<pid_t> ourChildren() {
  std::set<pid_t> out;
  std::error_code ec;
  for (auto& t : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(t.path() / "children");
    for (pid_t p; in >> p;) out.insert(p);
  }
  return out;
}

std::string waitFor(const fs::path& p) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(p);
    std::string s((std::istreambuf_iterator<char>(in)), {});
    if (!s.empty() && s.back() == '\n') return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

TEST(StartDetached, RunsArgumentsVerbatimInItsOwnSession) {
  fs::path out = fs::temp_directory_path() / ("heron-detach-" + std::to_string(getpid()));
  fs::remove(out);
  // A descriptor without close-on-exec must not reach the program.
  int leak = open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  std::string script = "printf '%s|%s|' \"$1\" \"$2\" > \"$3.part\"; "
                       "ps -o sid= -p $$ | tr -d ' ' | tr -d '\\n' >> \"$3.part\"; "
                       "if [ -e /proc/$$/fd/" + std::to_string(leak) + " ]; then echo '|leak' >> \"$3.part\"; "
                       "else echo '|clean' >> \"$3.part\"; fi; mv \"$3.part\" \"$3\"";
  const auto before = ourChildren();
  ASSERT_TRUE(sys::startDetached("/bin/sh", {"-c", script, "sh", "a b", "\"q'", out.string()}));
  std::string got = waitFor(out);
  close(leak);
  fs::remove(out);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.substr(0, got.find('|', 6) + 1), "a b|\"q'|");
  EXPECT_NE(got.find("|clean"), std::string::npos) << got;
  EXPECT_EQ(got.find("|" + std::to_string(getsid(0)) + "|"), std::string::npos) << got;
  // Nothing is left for us to reap.
  EXPECT_EQ(ourChildren(), before);
}

TEST(StartDetached, MissingProgramFails) {
  const auto before = ourChildren();
  EXPECT_FALSE(sys::startDetached("/nonexistent/heron", {"--pet"}));
  EXPECT_EQ(ourChildren(), before);
}

TEST(RunCapture, GivesStandardOutputOnlyOnSuccess) {
  auto big = sys::runCapture("/bin/sh", {"-c", "head -c 300000 /dev/zero; echo err >&2"});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 300000u);  // more than a pipe holds, stderr left out
  auto args = sys::runCapture("/usr/bin/printf", {"%s|", "two words", "'quoted'", "$HOME"});
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, "two words|'quoted'|$HOME|");
  EXPECT_FALSE(sys::runCapture("printf", {"x"})) << "nothing is looked up on the search path";
  EXPECT_FALSE(sys::runCapture("/bin/sh", {"-c", "echo partial; exit 3"}));
  EXPECT_FALSE(sys::runCapture("/nonexistent/program", {}));
  // A descriptor without close-on-exec must not reach the program.
  int leak = open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  EXPECT_EQ(sys::runCapture("/bin/sh", {"-c", "[ -e /proc/$$/fd/" + std::to_string(leak) + " ] && echo leak || echo clean"}),
            "clean\n");
  close(leak);
  EXPECT_EQ(sys::runCapture("/bin/sh", {"-c", "read x; echo got${x}end"}), "gotend\n");  // stdin is empty

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sys::runCapture("/bin/sleep", {"30"}, 300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Nothing a program started outlives it: not what it left running after it
// ended, nor what holds its output past the limit.
TEST(RunCapture, WhatTheProgramStartedEndsWithIt) {
  char dir[] = "/tmp/heron-proc-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string pidFile = std::string(dir) + "/pid";
  auto gone = [&] {
    auto pid = sys::readFile(pidFile);
    if (!pid || pid->empty()) return false;
    // Ended: no such process, or a zombie waiting for init to reap it.
    for (int i = 0; i < 100; i++) {
      auto stat = sys::readFile("/proc/" + std::to_string(std::stoi(*pid)) + "/stat");
      if (!stat || stat->find(") Z ") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  // Left running with its output elsewhere: the answer comes at once.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sys::runCapture("/bin/sh", {"-c", "/bin/sleep 30 >/dev/null & echo $! >" + pidFile + "; echo done"}, 5000),
            "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(gone()) << "the program's own child outlived it";
  // Holding the output pipe past the limit.
  std::filesystem::remove(pidFile);
  EXPECT_FALSE(sys::runCapture("/bin/sh", {"-c", "/bin/sleep 30 & echo $! >" + pidFile + "; echo partial"}, 500));
  EXPECT_TRUE(gone()) << "a child holding the pipe outlived the limit";
  auto fed = sys::runFed("/bin/sh", {"-c", "/bin/sleep 30 >/dev/null 2>&1 & echo $! >" + pidFile}, "", {}, 5000);
  ASSERT_TRUE(fed);
  EXPECT_EQ(fed->exitCode, 0);
  EXPECT_TRUE(gone()) << "runFed: the program's own child outlived it";
  std::filesystem::remove_all(dir);
}

TEST(RunFed, FeedsInputReadsBothStreamsAndGivesOnlyWhatItWasGiven) {
  // More input than a socket buffer holds, and a program that reads it all.
  std::string big(600000, 'x');
  setenv("HERON_FED_PROBE", "leaked", 1);
  auto r = sys::runFed("/bin/sh", {"-c", "/usr/bin/wc -c; echo \"[$HOME][${HERON_FED_PROBE-unset}]\" >&2; exit 4"}, big,
                       {"HOME=/h"}, 5000);
  unsetenv("HERON_FED_PROBE");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exitCode, 4);
  EXPECT_EQ(r->out, "600000\n");
  EXPECT_EQ(r->err, "[/h][unset]\n");

  int leak = open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  auto fds = sys::runFed("/bin/sh", {"-c", "[ -e /proc/$$/fd/" + std::to_string(leak) + " ] && echo leak || echo clean"},
                         "", {}, 5000);
  close(leak);
  ASSERT_TRUE(fds);
  EXPECT_EQ(fds->out, "clean\n");

  // A program that never reads: no SIGPIPE here, and its result still comes back.
  auto deaf = sys::runFed("/bin/sh", {"-c", "exec 0<&-; echo early"}, big, {}, 5000);
  ASSERT_TRUE(deaf);
  EXPECT_EQ(deaf->exitCode, 0);
  EXPECT_EQ(deaf->out, "early\n");

  EXPECT_FALSE(sys::runFed("sh", {}, "", {}, 1000));
  EXPECT_FALSE(sys::runFed("/nonexistent/program", {}, "", {}, 1000));
  auto start = std::chrono::steady_clock::now();
  auto slow = sys::runFed("/bin/sh", {"-c", "exec >&- 2>&-; /bin/sleep 30"}, "", {}, 300);
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->exitCode, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace heron
