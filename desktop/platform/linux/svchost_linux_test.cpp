/*
 * Tests the Linux service host as root. serviceDispatch runs a handler on the run folder named by
 * serviceRunEnv, while serviceStatusRead and requestStop query and stop it through that folder's
 * control socket, falling back to status.json when nothing answers. runFolder makes a 0700 folder
 * at serviceRunDir inside a throwaway profile and points serviceRunEnv at it. Two tests run
 * serviceDispatch on a thread, wait for the running state, then stop it by request or by SIGTERM.
 * The others check which folders are refused, openRootDir's rules, and the built HeronVPN run with
 * --service in a forked child.
 */
#include "platform/svchost.h"

#include <gtest/gtest.h>

#include "tunnel/beat.h"
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <thread>

#include "platform/linux/rootdir_linux.h"
#include "platform/serviceproc.h"
#include "platform/sys.h"
#include "support/tempenv.h"

namespace heron {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A run folder as the control side makes it, inside a throwaway profile.
struct runFolder {
  test::tempProfile prof;
  // Initialised after prof because of declaration order, so serviceRunDir already resolves under
  // the profile's folders.
  fs::path dir = serviceRunDir();
  runFolder() {
    fs::create_directories(dir);
    // Narrowed to 0700, since serviceDispatch refuses a run folder that other accounts can open.
    chmod(dir.c_str(), 0700);
    test::setEnv(serviceRunEnv, dir.string());
  }
  ~runFolder() { test::setEnv(serviceRunEnv, ""); }
};

// A body that runs until the stop control and ends service-specific 7.
std::pair<bool, uint32_t> untilStop(controlChan& r, statusSink& s) {
  // Reports a pending state and then the running state, accepting stop and shutdown (read back as
  // 5). It ignores every control except stop and returns {true, 7}, which serviceDispatch records
  // as 1066 with service-specific 7.
  s.report({.State = svcStartPending});
  s.report({.State = svcRunning, .Accepts = acceptStop | acceptShutdown});
  for (;;) {
    auto req = r.receive([] { return false; });
    if (req && req->Cmd == ctlStop) break;
  }
  s.report({.State = svcStopPending});
  return {true, 7};
}

// A unix socket file with nobody listening, as a killed service leaves it.
void deadSocket(const fs::path& p) {
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
  // Binding creates the socket file; closing the socket without listen leaves a file that refuses
  // every connect.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << p;
  close(s);
}

TEST(LinuxServiceHost, StopRequestEndsTheRunAndStatusTracksIt) {
  if (geteuid() != 0) GTEST_SKIP() << "the run folder must be root's";
  runFolder f;
  // What a service that died leaves behind blocks nothing.
  ASSERT_FALSE(sys::writeFile(f.dir / "service.lock", "", 0600));
  deadSocket(f.dir / "control");

  // Starts as an error, so a serviceDispatch that never assigns err shows up as a failure.
  Error err("not returned");
  std::thread svc([&] {
    err = serviceDispatch("HeronVPNTunnel", [](auto&, controlChan& r, statusSink& s) { return untilStop(r, s); });
  });
  std::optional<svcRecord> rec;
  for (int i = 0; i < 250; i++) {
    rec = serviceStatusRead(f.dir);
    if (rec && rec->Status.State == svcRunning) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(rec && rec->Status.State == svcRunning);
  EXPECT_EQ(rec->Status.Accepts, 5u);
  // The pid is this test's own, because serviceDispatch runs here on a thread.
  EXPECT_EQ(rec->PID, getpid());

  // A second service on the same folder is refused and changes nothing.
  auto before = sys::readFile(f.dir / "status.json");
  bool ran = false;
  // Refused within the same process: the second dispatch opens the lock file again, and flock
  // conflicts between separate open file descriptions.
  Error second = serviceDispatch("HeronVPNTunnel", [&](auto&, controlChan&, statusSink&) {
    ran = true;
    return std::make_pair(false, 0u);
  });
  EXPECT_TRUE(second);
  EXPECT_FALSE(ran);
  // The status file is unchanged, which shows the refusal came before any report.
  EXPECT_EQ(sys::readFile(f.dir / "status.json"), before);
  EXPECT_EQ(serviceStatusRead(f.dir)->Status.State, svcRunning) << "the first one still answers";

  // serviceDispatch sets SIGHUP to be ignored; under the default action the whole test process
  // would end here.
  kill(getpid(), SIGHUP);  // ignored: the process must live on
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(serviceStatusRead(f.dir)->Status.State, svcRunning);

  EXPECT_FALSE(requestStop(f.dir));
  svc.join();
  EXPECT_FALSE(err) << err.msg;
  rec = serviceStatusRead(f.dir);
  ASSERT_TRUE(rec);
  // Read from the file, since the socket is gone by now: stopped, with 1066 and untilStop's 7.
  EXPECT_EQ(rec->Status, (svcStatus{.State = svcStopped, .Win32ExitCode = 1066, .ServiceSpecificExitCode = 7}));
  EXPECT_FALSE(fs::exists(f.dir / "control"));
  EXPECT_TRUE(requestStop(f.dir)) << "nothing runs any more";
  struct stat st {};
  ASSERT_EQ(stat(f.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Once the service runs, its folder is renamed and a link to an empty victim is put at the old
// path. The service works through the descriptor it holds, so its last reports land in the moved
// folder.
TEST(LinuxServiceHost, RunFolderSwappedWhileRunningIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "the run folder must be root's";
  runFolder f;
  std::thread svc([&] {
    serviceDispatch("HeronVPNTunnel", [](auto&, controlChan& r, statusSink& s) { return untilStop(r, s); });
  });
  for (int i = 0; i < 250; i++) {
    auto rec = serviceStatusRead(f.dir);
    if (rec && rec->Status.State == svcRunning) break;
    std::this_thread::sleep_for(20ms);
  }
  fs::path moved = f.dir.string() + ".moved", victim = f.prof.root / "victim";
  fs::create_directory(victim);
  fs::rename(f.dir, moved);
  fs::create_directory_symlink(victim, f.dir);
  // onSignal only writes the signal number to a pipe; dispatch's poll loop then turns it into a
  // stop control.
  kill(getpid(), SIGTERM);  // the stop control: the service reports twice more
  svc.join();
  EXPECT_TRUE(fs::is_empty(victim)) << "the service wrote through the planted link";
  auto rec = serviceStatusRead(moved);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Status, (svcStatus{.State = svcStopped, .Win32ExitCode = 1066, .ServiceSpecificExitCode = 7}));
}

// A status file claiming the running state, next to a socket nobody listens on, must read as
// stopped, and requestStop must fail.
TEST(LinuxServiceHost, DiedServiceReadsAsStopped) {
  if (geteuid() != 0) GTEST_SKIP() << "the run folder must be root's";
  runFolder f;
  ASSERT_FALSE(sys::writeFile(f.dir / "status.json",
                              R"({"state":4,"accepts":5,"win32ExitCode":0,"serviceSpecificExitCode":0,"pid":999999})",
                              0600));
  deadSocket(f.dir / "control");
  auto rec = serviceStatusRead(f.dir);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Status.State, svcStopped);
  EXPECT_TRUE(requestStop(f.dir));
}

TEST(LinuxServiceHost, RefusesFoldersItDoesNotOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "the run folder must be root's";
  struct refusal {
    const char* name;
    std::function<void(runFolder&)> spoil;
  };
  const std::vector<refusal> cases = {
      {"no run folder given", [](runFolder&) { test::setEnv(serviceRunEnv, ""); }},
      {"missing folder", [](runFolder& f) { fs::remove(f.dir); }},
      {"open to others", [](runFolder& f) { chmod(f.dir.c_str(), 0755); }},
      {"another owner", [](runFolder& f) { ASSERT_EQ(chown(f.dir.c_str(), 4242, 4242), 0); }},
      {"a symlink", [](runFolder& f) {
         fs::path real = f.dir.parent_path() / "real";
         fs::rename(f.dir, real);
         fs::create_directory_symlink(real, f.dir);
       }},
      {"a file", [](runFolder& f) {
         fs::remove(f.dir);
         ASSERT_FALSE(sys::writeFile(f.dir, "", 0700));
       }},
      {"a parent others can change", [](runFolder& f) { chmod(f.dir.parent_path().c_str(), 0777); }},
      {"a parent another account owns", [](runFolder& f) { ASSERT_EQ(chown(f.dir.parent_path().c_str(), 4242, 4242), 0); }},
      {"a way through a link another account made", [](runFolder& f) {
         fs::path alias = f.prof.root / "alias";
         fs::create_directory_symlink(f.dir.parent_path(), alias);
         ASSERT_EQ(lchown(alias.c_str(), 4242, 4242), 0);
         test::setEnv(serviceRunEnv, (alias / f.dir.filename()).string());
       }},
  };
  for (auto& c : cases) {
    // Each case gets a new profile, so one case's spoiling does not reach the next.
    runFolder f;
    c.spoil(f);
    bool ran = false;
    Error e = serviceDispatch("HeronVPNTunnel", [&](auto&, controlChan&, statusSink&) {
      ran = true;
      return std::make_pair(false, 0u);
    });
    EXPECT_TRUE(e) << c.name;
    EXPECT_FALSE(ran) << c.name;
    // The error_code form is used so the checks return false instead of throwing when f.dir is a
    // file or missing.
    std::error_code ec;
    EXPECT_FALSE(fs::exists(f.dir / "status.json", ec)) << c.name;
    EXPECT_FALSE(fs::exists(f.dir / "service.lock", ec)) << c.name;
  }
}

// openRootDir follows links only when root made them, resolves "." and "..", and rejects relative
// or missing paths. A sticky world-writable folder is accepted on the way to the target but not as
// the target; a group-writable ancestor is refused with the message below.
TEST(RootDir, FollowsOnlyRootsLinksAndNeedsFoldersOnlyRootCanChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root's folders";
  test::tempProfile prof;
  fs::path real = prof.root / "real", link = prof.root / "link";
  fs::create_directories(real / "sub");
  chmod(real.c_str(), 0755);
  chmod((real / "sub").c_str(), 0755);
  fs::create_directory_symlink(real, link);
  EXPECT_TRUE(sys::openRootDir(link));
  EXPECT_TRUE(sys::openRootDir(link / ".." / "real" / "." / "sub"));
  EXPECT_FALSE(sys::openRootDir("relative/folder"));
  EXPECT_FALSE(sys::openRootDir(prof.root / "missing"));
  ASSERT_EQ(lchown(link.c_str(), 4242, 4242), 0);
  EXPECT_FALSE(sys::openRootDir(link)) << "a link another account made";
  chmod(real.c_str(), 01777);
  EXPECT_TRUE(sys::openRootDir(real / "sub")) << "a sticky folder on the way";
  EXPECT_FALSE(sys::openRootDir(real)) << "a sticky folder as the one asked for";
  chmod(real.c_str(), 0775);
  auto e = sys::openRootDir(real / "sub");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "the folder " + real.string() + " can be changed by accounts other than root");
}

// The built HeronVPN beside this test program, run with `--service` and the
// given run folder (empty: none) and the profile's folders. Gives its exit
// status, or -1 when it did not end within the time.
int runService(const test::tempProfile& prof, const fs::path& runDir, std::chrono::seconds limit) {
  // The program is found beside this test binary by resolving /proc/self/exe.
  fs::path exe = fs::read_symlink("/proc/self/exe").parent_path() / "HeronVPN";
  pid_t pid = fork();
  if (pid == 0) {
    if (runDir.empty())
      unsetenv(serviceRunEnv);
    else
      setenv(serviceRunEnv, runDir.c_str(), 1);
    setenv("ProgramData", (prof.root / "programdata").c_str(), 1);
    setenv("LOCALAPPDATA", (prof.root / "local").c_str(), 1);
    setenv("ProgramFiles", (prof.root / "programfiles").c_str(), 1);
    execl(exe.c_str(), exe.c_str(), "--service", static_cast<char*>(nullptr));
    // Reached only when exec fails; _exit skips the parent's atexit handlers and gtest's teardown
    // in the child.
    _exit(127);
  }
  auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  // A killed process maps to 128 plus its signal number, as a shell reports it, so it cannot be
  // confused with a plain exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Without a run folder in the environment the program exits 1 and writes nothing under the
// profile; this test needs no root.
TEST(LinuxServiceHost, ServiceStartedByHandExitsOne) {
  test::tempProfile prof;
  auto before = std::distance(fs::recursive_directory_iterator(prof.root), {});
  EXPECT_EQ(runService(prof, {}, 10s), 1);
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(prof.root), {}), before) << "nothing is written";
}

TEST(LinuxServiceHost, MissingSpecEndsWithServiceSpecificOne) {
  if (geteuid() != 0) GTEST_SKIP() << "the run folder must be root's";
  runFolder f;
  ASSERT_FALSE(fs::exists(f.prof.root / "programdata" / "HeronVPN" / "tunnel-spec.json"));
  // The process exits 0 because serviceDispatch itself succeeded; the failure shows only in the
  // status record.
  EXPECT_EQ(runService(f.prof, f.dir, 20s), 0);
  auto rec = serviceStatusRead(f.dir);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Status, (svcStatus{.State = svcStopped, .Win32ExitCode = 1066, .ServiceSpecificExitCode = 1}));
  // The dashboard learns why from the error heartbeat.
  auto [b, live] = readBeatAt(f.prof.root / "programdata" / "HeronVPN" / "tunnel.json", unixNow());
  // The heartbeat is no longer live, but it keeps the error text and the service's pid.
  EXPECT_FALSE(live);
  EXPECT_FALSE(b.Error.empty());
  EXPECT_EQ(b.PID != 0, true);
}

// Started in a folder the user owns, the service leaves it at once and
// cannot be dumped or traced by anyone but root.
TEST(LinuxServiceHost, ServiceProcessLeavesItsFolderAndCannotBeDumped) {
  test::tempProfile prof;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only plain system calls here: the parent has threads.
    if (chdir(prof.root.c_str()) != 0) _exit(10);
    prepareServiceProcess();
    char cwd[64] = {};
    // The link must read back as the single byte "/", meaning the working folder is now the root
    // folder.
    if (readlink("/proc/self/cwd", cwd, sizeof cwd - 1) != 1 || cwd[0] != '/') _exit(11);
    if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) _exit(12);
    rlimit core{};
    if (getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 chdir, 11 folder, 12 dumpable, 13 core limit";
}

}  // namespace
}  // namespace heron
