// The set-up and the service control against the Linux service layer, for
// real: run as root, with every folder in a throwaway profile.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "core/crypto.h"
#include "core/state.h"
#include "platform/svcctl.h"
#include "platform/svchost.h"
#include "platform/sys.h"
#include "support/tempenv.h"
#include "tunnel/setup.h"
#include "tunnel/svcctl.h"

namespace heron {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class LinuxSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the set-up needs root";
    prof = std::make_unique<test::tempProfile>();
    // Processes started from here compute the same folders.
    test::setEnv("ProgramFiles", (prof->root / "programfiles").string());
    test::setEnv("ProgramData", (prof->root / "programdata").string());
  }
  void TearDown() override {
    if (!prof) return;
    stopService();
    test::setEnv("ProgramFiles", "");
    test::setEnv("ProgramData", "");
    prof.reset();
  }
  fs::path installed() { return A().P.install / "HeronVPN"; }
  json registration() { return json::parse(sys::readFile(A().P.install / "service.json").value_or("null")); }
  fs::path script(const std::string& name, const std::string& body) {
    fs::path p = prof->root / name;
    EXPECT_FALSE(sys::writeFile(p, "#!/bin/sh\n" + body, 0755));
    return p;
  }
  // The service, waited on until it reports state want (or 10 s pass).
  int awaitState(int want) {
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

  EXPECT_EQ(fileHash(installed()), fileHash(*sys::exePath())) << "the stale copy was replaced";
  struct stat st {};
  ASSERT_EQ(stat(installed().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0111u) << "the installed program stays executable";
  ASSERT_EQ(stat(A().P.shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02770u);
  EXPECT_EQ(st.st_uid, 0u);

  auto reg = registration();
  EXPECT_EQ(reg["commandLine"], "\"" + installed().string() + "\" --service");
  EXPECT_EQ(reg["displayName"], "Tarn Tunnel");
  EXPECT_EQ(reg["description"], "Runs Pebble\u2019s tunnel for Tarn. Started and stopped by the Tarn app.");
  EXPECT_EQ(reg["start"], 3);
  EXPECT_EQ(reg["allowedUid"], 0);
  ASSERT_EQ(stat((A().P.install / "service.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  EXPECT_FALSE(setupNeeded());
  auto copy = *sys::readFile(installed());
  copy[copy.size() / 2] ^= 1;
  ASSERT_FALSE(sys::writeFile(installed(), copy, 0755));
  EXPECT_TRUE(setupNeeded()) << "one byte differs";
  ASSERT_TRUE(sys::removeFile(installed()));
  EXPECT_TRUE(setupNeeded()) << "installed program missing";

  // A re-run repairs it and keeps one registration.
  ASSERT_FALSE(install("0"));
  EXPECT_FALSE(setupNeeded());
  ASSERT_TRUE(sys::removeFile(A().P.install / "service.json"));
  EXPECT_TRUE(setupNeeded()) << "service missing";
}

TEST_F(LinuxSetup, RegistrationNotOwnedByRootIsRefused) {
  ASSERT_FALSE(install("0"));
  ASSERT_EQ(chmod((A().P.install / "service.json").c_str(), 0666), 0);
  EXPECT_EQ(serviceState(), 1);
  EXPECT_TRUE(setupNeeded());
  EXPECT_TRUE(startService());
}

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
    sys::removeFile(A().P.setupErr);
    EXPECT_EQ(runSetup(script("setup.sh", c.body)).msg, c.want) << c.name;
  }
  EXPECT_EQ(sys::readFile(argsFile), "2:--install:" + std::to_string(getuid()) + "\n");
}

// A stand-in service speaking the service layer's side: pid file held with
// flock, status.json, SIGTERM as stop.
constexpr const char* fakeService = R"(cd "$HERON_SERVICE_RUN" || exit 9
exec 9>service.pid
flock -n 9 || exit 8
echo $$ >&9
printf '{"state":4,"accepts":5,"pid":%d}' $$ >status.json.tmp && mv status.json.tmp status.json
trap 'printf "{\"state\":1,\"win32ExitCode\":0,\"pid\":%d}" $$ >status.json.tmp; mv status.json.tmp status.json; rm -f service.pid; exit 0' TERM
while :; do sleep 0.05; done
)";

TEST_F(LinuxSetup, StartQueryStop) {
  auto m = svc::connect(true);
  ASSERT_TRUE(m);
  ASSERT_FALSE(sys::makeDirs(A().P.install, 0755));
  ASSERT_TRUE((*m)->create(script("service.sh", fakeService)));
  EXPECT_EQ(serviceState(), 1);
  EXPECT_FALSE(stopService()) << "already stopped";

  ASSERT_FALSE(startService());
  EXPECT_EQ(awaitState(4), 4);
  EXPECT_FALSE(startService()) << "already running";
  struct stat st {};
  ASSERT_EQ(stat(serviceRunDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Only the stand-in's SIGTERM trap writes the stopped state.
  ASSERT_FALSE(stopService());
  EXPECT_EQ(serviceState(), 1);
}

TEST_F(LinuxSetup, SetUpStopsARunningServiceAndLeavesItStopped) {
  auto m = svc::connect(true);
  ASSERT_TRUE(m);
  ASSERT_FALSE(sys::makeDirs(A().P.install, 0755));
  ASSERT_TRUE((*m)->create(script("service.sh", fakeService)));
  ASSERT_FALSE(startService());
  ASSERT_EQ(awaitState(4), 4);
  ASSERT_FALSE(install("0"));
  EXPECT_EQ(serviceState(), 1);
  EXPECT_EQ(registration()["commandLine"], "\"" + installed().string() + "\" --service");
}

TEST_F(LinuxSetup, RealServiceWithoutATunnelSpecEndsStoppedWithItsCode) {
  fs::path real = sys::exePath()->parent_path() / "HeronVPN";
  if (!sys::exists(real)) GTEST_SKIP() << "HeronVPN is not built beside the tests";
  auto m = svc::connect(true);
  ASSERT_TRUE(m);
  ASSERT_FALSE(sys::makeDirs(A().P.install, 0755));
  ASSERT_TRUE((*m)->create(real));
  ASSERT_FALSE(startService());
  std::optional<svcRecord> rec;
  for (int i = 0; i < 200; i++) {
    rec = serviceStatusRead(serviceRunDir());
    if (rec && rec->Status.State == svcStopped) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Status.State, svcStopped);
  EXPECT_EQ(rec->Status.Win32ExitCode, 1066u);
  EXPECT_EQ(rec->Status.ServiceSpecificExitCode, 1u);
}

}  // namespace
}  // namespace heron
