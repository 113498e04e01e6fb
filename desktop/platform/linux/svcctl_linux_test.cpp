// The set-up and the service control against the Linux service layer, for
// real: run as root, with every folder in a throwaway profile.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "core/crypto.h"
#include "core/state.h"
#include "core/devsettings.h"
#include "platform/svcctl.h"
#include "platform/svchost.h"
#include "platform/sys.h"
#include "support/asuser.h"
#include "support/tempenv.h"
#include "tunnel/setup.h"
#include "tunnel/svcctl.h"

namespace heron {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A stand-in service speaking the service layer's side: the lock, status.json
// and the control socket, ending on "stop".
constexpr const char* fakeService = R"(import fcntl, json, os, socket
run = os.environ["HERON_SERVICE_RUN"]
lock = os.open(os.path.join(run, "service.lock"), os.O_RDWR | os.O_CREAT, 0o600)
fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
def status(state):
    return json.dumps({"state": state, "accepts": 5 if state == 4 else 0, "win32ExitCode": 0, "pid": os.getpid()})
def put(state):
    with open(os.path.join(run, "status.json.tmp"), "w") as f:
        f.write(status(state))
    os.rename(os.path.join(run, "status.json.tmp"), os.path.join(run, "status.json"))
path = os.path.join(run, "control")
if os.path.exists(path):
    os.unlink(path)
srv = socket.socket(socket.AF_UNIX)
srv.bind(path)
srv.listen(4)
with open(os.path.join(run, "env.json"), "w") as f:
    json.dump(dict(os.environ), f)
put(4)
while True:
    c, _ = srv.accept()
    cmd = c.makefile().readline().strip()
    c.sendall((status(4) + "\n").encode())
    c.close()
    if cmd == "stop":
        put(1)
        srv.close()
        os.unlink(path)
        break
)";

// Fixture for tests that drive set-up and service control as root. Each test gets a fresh
// throwaway profile, so every A().P path resolves inside it. TearDown stops whatever a test left
// running before the profile is deleted.
class LinuxSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test is skipped, not failed, when not run as root; prof then stays null, which is why
    // TearDown returns early on an empty prof.
    if (geteuid() != 0) GTEST_SKIP() << "the set-up needs root";
    prof = std::make_unique<test::tempProfile>();
    // Processes started from here compute the same folders.
    test::setEnv("ProgramFiles", (prof->root / "programfiles").string());
    test::setEnv("ProgramData", (prof->root / "programdata").string());
  }
  void TearDown() override {
    if (!prof) return;
    stopService();
    // Emptied so later tests and processes stop computing folders under a profile that is about to
    // be removed.
    test::setEnv("ProgramFiles", "");
    test::setEnv("ProgramData", "");
    prof.reset();
  }
  fs::path installed() { return A().P.install / "HeronVPN"; }
  // A missing file reads as the text null, so the parse does not throw and the field checks
  // against it fail instead.
  json registration() { return json::parse(sys::readFile(A().P.install / "service.json").value_or("null")); }
  // Writes an executable script for interp under the profile root; a write error is recorded as a
  // test failure but the path is still returned. The same name is overwritten on each call, which
  // the looping tests rely on.
  fs::path script(const std::string& name, const std::string& body, const char* interp = "/bin/sh") {
    fs::path p = prof->root / name;
    EXPECT_FALSE(sys::writeFile(p, std::string("#!") + interp + "\n" + body, 0755));
    return p;
  }
  fs::path fake() { return script("service.py", fakeService, "/usr/bin/python3"); }
  // The service, waited on until it reports state want (or 10 s pass).
  int awaitState(int want) {
    // Polls at most 200 times, 50 ms apart, and returns the last state read, so on a timeout the
    // caller's comparison prints the state actually seen.
    int st = 0;
    for (int i = 0; i < 200 && (st = serviceState()) != want; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return st;
  }
  std::unique_ptr<test::tempProfile> prof;
};

TEST_F(LinuxSetup, InstallRegistersAndSetupNeededFollowsTheInstalledCopy) {
  ASSERT_FALSE(sys::makeDirs(A().P.install, 0755));
  ASSERT_FALSE(sys::writeFile(installed(), "an older version", 0644));
  EXPECT_TRUE(setupNeeded()) << "no service yet";
  auto e = install("0");
  ASSERT_FALSE(e) << e.msg;

  // install copies the running test program, so a matching hash shows that the stale text was
  // overwritten with that program.
  EXPECT_EQ(fileHash(installed()), fileHash(*sys::exePath())) << "the stale copy was replaced";
  struct stat st {};
  ASSERT_EQ(stat(installed().c_str(), &st), 0);
  // The 07777 mask also takes in the setuid, setgid and sticky bits, so those must be clear too,
  // not only the rwx bits.
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "the installed program is executable and root's alone";
  ASSERT_EQ(stat(A().P.shared.c_str(), &st), 0);
  // The shared folder gives full access to root and its group and none to others.
  EXPECT_EQ(st.st_mode & 07777, 0770u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);

  auto reg = registration();
  // The installed path is quoted inside the command line, and --service is the same flag the host
  // tests pass to start the program as the service.
  EXPECT_EQ(reg["commandLine"], "\"" + installed().string() + "\" --service");
  EXPECT_EQ(reg["displayName"], "Tarn Tunnel");
  EXPECT_EQ(reg["description"], "Runs Pebble\u2019s tunnel for Tarn. Started and stopped by the Tarn app.");
  EXPECT_EQ(reg["start"], 3);
  EXPECT_EQ(reg["allowedUid"], 0);
  ASSERT_EQ(stat((A().P.install / "service.json").c_str(), &st), 0);
  // Here only the permission bits are compared, because the mask is 0777.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  EXPECT_FALSE(setupNeeded());
  auto copy = *sys::readFile(installed());
  // Flipping the low bit of the middle byte keeps the file's size, so setupNeeded must compare
  // content and not only length.
  copy[copy.size() / 2] ^= 1;
  ASSERT_FALSE(sys::writeFile(installed(), copy, 0755));
  EXPECT_TRUE(setupNeeded()) << "one byte differs";
  ASSERT_TRUE(sys::removeFile(installed()));
  EXPECT_TRUE(setupNeeded()) << "installed program missing";

  // A re-run repairs it and keeps one registration.
  ASSERT_FALSE(install("0"));
  // After the repair, deleting the registration alone is enough for set-up to be needed again.
  EXPECT_FALSE(setupNeeded());
  ASSERT_TRUE(sys::removeFile(A().P.install / "service.json"));
  EXPECT_TRUE(setupNeeded()) << "service missing";
}

// install succeeds, then the registration is made writable by every account while root still owns
// it. From then on the service reads as stopped (1), set-up is needed again and startService
// returns an error, even though the file still holds what install wrote.
TEST_F(LinuxSetup, RegistrationNotOwnedByRootIsRefused) {
  ASSERT_FALSE(install("0"));
  ASSERT_EQ(chmod((A().P.install / "service.json").c_str(), 0666), 0);
  EXPECT_EQ(serviceState(), 1);
  EXPECT_TRUE(setupNeeded());
  EXPECT_TRUE(startService());
}

// Each case runs a fake set-up script through runSetup. The message is built from the exit code
// when the error file is empty or absent, from the file's text when it has some, and is empty on
// exit 0.
TEST_F(LinuxSetup, SetUpOutcomeReachesTheDashboard) {
  std::string errFile = A().P.setupErr.string(), argsFile = (prof->root / "args").string();
  struct tcase {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"empty error file", "printf '' >'" + errFile + "'; exit 1\n", "setup didn\u2019t finish: code 1"},
      {"no error file", "exit 3\n", "setup didn\u2019t finish: code 3"},
      {"message", "printf 'copying wintun.dll: gone' >'" + errFile + "'; exit 1\n",
       "setup didn\u2019t finish: copying wintun.dll: gone"},
      {"success", "echo \"$#:$1:$2\" >'" + argsFile + "'; exit 0\n", ""},
  };
  for (auto& c : cases) {
    // Cleared before each case, so a file left by an earlier case cannot reach the "no error file"
    // case; the result is ignored because usually nothing is there.
    sys::removeFile(A().P.setupErr);
    EXPECT_EQ(runSetup(script("setup.sh", c.body)).msg, c.want) << c.name;
  }
  // Only the success case writes argsFile. "$#:$1:$2" records that exactly two arguments were
  // passed, --install and the caller's uid; run as root this reads "2:--install:0\n".
  EXPECT_EQ(sys::readFile(argsFile), "2:--install:" + std::to_string(getuid()) + "\n");
}

// The message file sits where anyone may write (/tmp): only a plain file
// there is read, and a FIFO does not hold the dashboard.
TEST_F(LinuxSetup, SetUpMessageIsReadOnlyFromAPlainFile) {
  const std::string errFile = A().P.setupErr.string(), secret = (prof->root / "secret").string();
  ASSERT_FALSE(sys::writeFile(secret, "root's own words", 0600));
  struct tcase {
    const char* name;
    std::string body;
  } cases[] = {
      {"fifo", "mkfifo '" + errFile + "'; exit 1\n"},
      {"link", "ln -s '" + secret + "' '" + errFile + "'; exit 1\n"},
      {"too long", "head -c 100000 /dev/zero | tr '\\0' x >'" + errFile + "'; exit 1\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sys::removeFile(A().P.setupErr);
    fs::path sh = script("setup.sh", c.body);
    // runSetup runs on a worker, so a read that blocks on the planted FIFO is bounded by the 5 s
    // wait instead of hanging the whole test.
    auto run = std::async(std::launch::async, [&] { return runSetup(sh).msg; });
    if (run.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "the dashboard waits on what was planted";
      // Opening the FIFO's write end without blocking succeeds while a reader is waiting on it,
      // and closing it again gives that reader end-of-file, so run.get() below can return.
      int w = open(errFile.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) close(w);
    }
    // Every planted case must fall back to the exit code: no text read through the FIFO, the link
    // to the root-only file, or the 100000-byte file reaches the message.
    EXPECT_EQ(run.get(), "setup didn\u2019t finish: code 1");
  }
  sys::removeFile(A().P.setupErr);
}

// Uninstall leaves nothing of the set-up's: the registration is the service here.
TEST_F(LinuxSetup, UninstallRemovesTheInstallFolderWithTheRegistration) {
  // Pointed into the profile only while removeLeftovers runs, then restored right after the call
  // and before any assertion that could return early.
  std::string keptConfig = sys::env("XDG_CONFIG_HOME");
  test::setEnv("XDG_CONFIG_HOME", (prof->root / "config").string());
  ASSERT_FALSE(install("0"));
  ASSERT_TRUE(fs::exists(A().P.install / "service.json"));
  // Beside the running program (a folder root may be handed by the user)
  // nothing is the uninstall's to delete.
  fs::path beside = sys::exePath()->string() + ".WebView2";
  fs::create_directory(beside);
  ASSERT_FALSE(sys::writeFile(beside / "keep", "x", 0600));
  auto e = removeLeftovers();
  test::setEnv("XDG_CONFIG_HOME", keptConfig);
  EXPECT_FALSE(e) << e.msg;
  // Both the install folder and the shared folder are gone, which is what makes set-up needed
  // again.
  EXPECT_FALSE(fs::exists(A().P.install));
  EXPECT_FALSE(fs::exists(A().P.shared));
  EXPECT_TRUE(setupNeeded());
  EXPECT_TRUE(fs::exists(beside / "keep"));
  fs::remove_all(beside);
}

TEST_F(LinuxSetup, StartQueryStop) {
  auto m = svc::connect(true);
  ASSERT_TRUE(m);
  ASSERT_FALSE(sys::makeDirs(A().P.install, 0755));
  ASSERT_TRUE((*m)->create(fake()));
  EXPECT_EQ(serviceState(), 1);
  // Stopping a service that is already stopped counts as success.
  EXPECT_FALSE(stopService()) << "already stopped";

  ASSERT_FALSE(startService());
  EXPECT_EQ(awaitState(4), 4);
  // A second start while the service runs also succeeds and does nothing more.
  EXPECT_FALSE(startService()) << "already running";
  struct stat st {};
  ASSERT_EQ(stat(serviceRunDir().c_str(), &st), 0);
  // The run folder is open only to root, and it holds the lock, status.json and the control
  // socket.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Only the stand-in's "stop" writes the stopped state.
  ASSERT_FALSE(stopService());
  EXPECT_EQ(serviceState(), 1);
}

TEST_F(LinuxSetup, TheServiceGetsOnlyItsFoldersAndAFixedSearchPath) {
  auto m = svc::connect(true);
  ASSERT_TRUE(m);
  ASSERT_FALSE(sys::makeDirs(A().P.install, 0755));
  ASSERT_TRUE((*m)->create(fake()));
  // Planted in this process's environment, which startService is called from, and cleared right
  // after the call so the assertion below cannot leave them set.
  test::setEnv("LD_LIBRARY_PATH", "/tmp/planted");
  test::setEnv("HERON_PLANTED", "1");
  // The device choice of a development build is the one setting passed on.
  test::setEnv("HERON_WG_DEVICE", "wireguard-go");
  auto e = startService();
  test::setEnv("LD_LIBRARY_PATH", "");
  test::setEnv("HERON_PLANTED", "");
  test::setEnv("HERON_WG_DEVICE", "");
  ASSERT_FALSE(e) << e.msg;
  ASSERT_EQ(awaitState(4), 4);
  auto seen = json::parse(sys::readFile(serviceRunDir() / "env.json").value_or("{}"), nullptr, false);
  EXPECT_FALSE(stopService());
  ASSERT_TRUE(seen.is_object());
  EXPECT_FALSE(seen.contains("LD_LIBRARY_PATH"));
  EXPECT_FALSE(seen.contains("HERON_PLANTED"));
  EXPECT_EQ(seen.value("PATH", ""), "/usr/sbin:/usr/bin:/sbin:/bin");
  // ProgramData is passed through unchanged, so the service computes the same profile folders as
  // SetUp set.
  EXPECT_EQ(seen.value("ProgramData", ""), sys::env("ProgramData"));
  EXPECT_EQ(seen.value("HERON_WG_DEVICE", ""), dev::kBuild ? "wireguard-go" : "");
}

TEST_F(LinuxSetup, SetUpStopsARunningServiceAndLeavesItStopped) {
  auto m = svc::connect(true);
  ASSERT_TRUE(m);
  ASSERT_FALSE(sys::makeDirs(A().P.install, 0755));
  ASSERT_TRUE((*m)->create(fake()));
  ASSERT_FALSE(startService());
  ASSERT_EQ(awaitState(4), 4);
  ASSERT_FALSE(install("0"));
  // Read at once: install returns only after the stopped state has been written.
  EXPECT_EQ(serviceState(), 1);
  EXPECT_EQ(registration()["commandLine"], "\"" + installed().string() + "\" --service");
}

TEST_F(LinuxSetup, PlantedRunFilesMakeNoOneSignalAProcess) {
  // Forks on construction. In the parent, the destructor kills and reaps the child, so the victim
  // never outlives the test, even when an assertion returns early.
  struct child {
    pid_t pid = fork();
    ~child() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } victim;
  // The child only pauses, and it lives until the parent's destructor sends SIGKILL.
  if (victim.pid == 0) {
    for (;;) pause();
  }
  ASSERT_GT(victim.pid, 0);
  ASSERT_FALSE(install("0"));  // the case is a re-run
  // Where a user can write (the shared folder), and a stale root-only folder:
  // a status that claims a running service and a held pid file naming the victim.
  std::vector<int> held;
  std::vector<fs::path> dirs = {A().P.shared / "service"};
  // serviceRunDir is a sibling of the shared folder and not normally shared/service, so it is
  // planted separately unless the two paths coincide.
  if (serviceRunDir() != dirs[0]) dirs.push_back(serviceRunDir());
  for (auto& dir : dirs) {
    fs::create_directories(dir);
    chmod(dir.c_str(), 0700);
    // The planted status claims the running state with the victim's pid, written where a user
    // could have placed it.
    ASSERT_FALSE(sys::writeFile(dir / "status.json",
                                R"({"state":4,"accepts":5,"win32ExitCode":0,"pid":)" + std::to_string(victim.pid) + "}",
                                0644));
    ASSERT_FALSE(sys::writeFile(dir / "service.pid", std::to_string(victim.pid) + "\n", 0644));
    int fd = open((dir / "service.pid").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Held under an exclusive lock, as a live service would hold its pid file; the descriptors are
    // closed at the end of the test.
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    held.push_back(fd);
  }
  auto e = install("0");
  EXPECT_FALSE(e) << e.msg;
  // Gives any signal that install sent time to be delivered before the victim is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // WNOHANG returning 0 means the child is still alive; any default-action terminating signal
  // would have ended it, and waitpid would then return its pid.
  EXPECT_EQ(waitpid(victim.pid, nullptr, WNOHANG), 0) << "the named process was signalled";
  for (int fd : held) close(fd);
}

// A directory symlink is planted where the run folder belongs. startService must refuse it with
// that message and leave both the target's mode and its contents untouched.
TEST_F(LinuxSetup, ALinkAsTheRunFolderIsRefusedAndItsTargetLeftAlone) {
  auto m = svc::connect(true);
  ASSERT_TRUE(m);
  ASSERT_FALSE(sys::makeDirs(A().P.install, 0755));
  ASSERT_TRUE((*m)->create(fake()));
  fs::path target = prof->root / "elsewhere";
  fs::create_directory(target);
  ASSERT_EQ(chmod(target.c_str(), 0755), 0);
  // Only the parent folder is created, so that the link can be put in the run folder's place.
  fs::create_directories(serviceRunDir().parent_path());
  fs::create_directory_symlink(target, serviceRunDir());
  auto e = startService();
  EXPECT_EQ(e.msg, serviceRunDir().string() + " isn\u2019t a folder but a link or a file");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "the link's target was changed";
  EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(LinuxSetup, InstalledFilesAreRootsWhateverTheSource) {
  fs::path from = prof->root / "loose", to = prof->root / "placed", victim = prof->root / "victim";
  ASSERT_FALSE(sys::writeFile(from, "program", 0777));
  // chmod sets 0777 exactly, whatever mode writeFile applied; the file then belongs to uid and gid
  // 4242.
  ASSERT_EQ(chmod(from.c_str(), 0777), 0);
  ASSERT_EQ(chown(from.c_str(), 4242, 4242), 0);
  ASSERT_FALSE(sys::writeFile(victim, "keep", 0644));
  // A link planted as the temporary copy is replaced, never written through.
  fs::create_symlink(victim, to.string() + ".new");
  ASSERT_FALSE(copyFile(from, to));
  struct stat st {};
  // lstat is used so that a link left at "to" fails S_ISREG instead of reporting on its target.
  ASSERT_EQ(lstat(to.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(sys::readFile(to), "program");
  // The victim is unchanged, which shows the planted ".new" link was replaced and not written
  // through.
  EXPECT_EQ(sys::readFile(victim), "keep");
}

TEST_F(LinuxSetup, OnlyARootOwnedProgramNobodyElseCanChangeIsStarted) {
  struct tcase {
    const char* name;
    std::function<void(const fs::path& exe)> spoil;
    const char* why;
  } cases[] = {
      {"group-writable", [](const fs::path& exe) { chmod(exe.c_str(), 0775); }, "changed by accounts other than root"},
      {"another owner", [](const fs::path& exe) { ASSERT_EQ(chown(exe.c_str(), 4242, 4242), 0); }, "isn\u2019t root\u2019s"},
      {"a folder others can change", [](const fs::path& exe) { chmod(exe.parent_path().c_str(), 0777); },
       "changed by accounts other than root"},
      {"a link", [](const fs::path& exe) {
         fs::rename(exe, exe.string() + ".real");
         fs::create_symlink(exe.string() + ".real", exe);
       }, "link"},
  };
  auto m = svc::connect(true);
  ASSERT_TRUE(m);
  for (auto& c : cases) {
    // A separate folder per case, so one case's changes (a 0777 folder, a renamed file) do not
    // carry over to the next.
    fs::path dir = prof->root / ("bin-" + std::string(c.name));
    fs::create_directories(dir);
    // Set to 0755 so that only the spoil step makes anything writable by other accounts.
    chmod(dir.c_str(), 0755);
    fs::path exe = dir / "service.py";
    ASSERT_FALSE(sys::writeFile(exe, std::string("#!/usr/bin/python3\n") + fakeService, 0755));
    ASSERT_FALSE(sys::makeDirs(A().P.install, 0755));
    // Re-registers the service to this case's program, replacing the previous case's registration.
    ASSERT_TRUE((*m)->create(exe));
    c.spoil(exe);
    auto e = startService();
    EXPECT_NE(e.msg.find("refusing to run " + exe.string()), std::string::npos) << c.name << ": " << e.msg;
    EXPECT_NE(e.msg.find(c.why), std::string::npos) << c.name << ": " << e.msg;
    EXPECT_FALSE(fs::exists(serviceRunDir() / "status.json")) << c.name;
  }
}

// Runs fn in a child process as the account nobody; gives what it returned.
std::string asNobody(const std::function<std::string()>& fn) { return test::inChildAs(65534, 65534, fn); }

// Even after uid 65534 is allowed on the service object, starting the service as nobody fails with
// the rights message, and the run folder is never created.
TEST_F(LinuxSetup, StartingWithoutRootSaysWhy) {
  auto m = svc::connect(true);
  ASSERT_TRUE(m);
  ASSERT_FALSE(sys::makeDirs(A().P.install, 0755));
  ASSERT_TRUE((*m)->create(fake()));
  ASSERT_FALSE((*m)->open(svc::accAll).value()->allow("user=65534").err);
  EXPECT_EQ(asNobody([] { return startService().msg; }),
            "starting the tunnel service needs administrator rights on this system");
  EXPECT_FALSE(fs::exists(serviceRunDir())) << "nothing was started";
}

TEST_F(LinuxSetup, AcceptsOnlyAUserTheSystemKnowsAndRootOnlyForRoot) {
  struct passwd* none = getpwuid(4242);
  // The table below relies on uid 4242 having no passwd entry.
  ASSERT_EQ(none, nullptr) << "uid 4242 exists here";
  struct tcase {
    const char* pkexecUid;
    const char* account;
    bool ok;
  } cases[] = {
      {"", "0", true},         {"", "65534", true},      {"", "4242", false},
      {"1000", "0", false},    {"1000", "65534", true},  {"0", "0", true},
      {"x", "0", false},
  };
  // Reading the table: with PKEXEC_UID empty, any account the system knows passes. With 1000, that
  // caller may name 65534 but not root. With 0, root may name root. A non-numeric value like "x"
  // refuses root.
  for (auto& c : cases) {
    test::setEnv("PKEXEC_UID", c.pkexecUid);
    EXPECT_EQ(svc::validAccount(c.account), c.ok) << "PKEXEC_UID=" << c.pkexecUid << " account " << c.account;
  }
  test::setEnv("PKEXEC_UID", "");
  // install applies the same check to its account argument: caller 1000 asking for account "0" is
  // refused.
  test::setEnv("PKEXEC_UID", "1000");
  EXPECT_EQ(install("0").msg, "bad account id");
  test::setEnv("PKEXEC_UID", "");
}

// Runs the built HeronVPN as the service with no tunnel spec in the profile. It must end stopped
// with Win32 code 1066 and service-specific code 1.
TEST_F(LinuxSetup, RealServiceWithoutATunnelSpecEndsStoppedWithItsCode) {
  fs::path real = sys::exePath()->parent_path() / "HeronVPN";
  if (!sys::exists(real)) GTEST_SKIP() << "HeronVPN is not built beside the tests";
  auto m = svc::connect(true);
  ASSERT_TRUE(m);
  ASSERT_FALSE(sys::makeDirs(A().P.install, 0755));
  ASSERT_TRUE((*m)->create(real));
  ASSERT_FALSE(startService());
  std::optional<svcRecord> rec;
  // Polls serviceStatusRead directly for up to 10 s, because the exit codes are needed and not
  // only the state.
  for (int i = 0; i < 200; i++) {
    rec = serviceStatusRead(serviceRunDir());
    if (rec && rec->Status.State == svcStopped) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Status.State, svcStopped);
  // 1066 is what serviceDispatch stores when the handler returns {true, code}; the code itself,
  // here 1, goes in the service-specific field.
  EXPECT_EQ(rec->Status.Win32ExitCode, 1066u);
  EXPECT_EQ(rec->Status.ServiceSpecificExitCode, 1u);
}

}  // namespace
}  // namespace heron
