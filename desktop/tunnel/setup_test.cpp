#include "tunnel/setup.h"

#include <gtest/gtest.h>

#include <fstream>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "core/crypto.h"
#include "core/state.h"
#include "platform/svcctl.h"
#include "platform/sys.h"
#include "support/tempenv.h"
#include "tunnel/svcctl.h"

namespace heron {
namespace {

namespace fs = std::filesystem;

TEST(CopyFile, ReplacesTheTargetThroughANewFile) {
  test::tempProfile prof;
  fs::path from = prof.root / "from.bin", to = prof.root / "to.bin";
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 7);
  ASSERT_FALSE(sys::writeFile(from, big, 0600));
  ASSERT_FALSE(sys::writeFile(to, "old content, longer than nothing", 0600));
  fs::path stale = to;
  stale += ".new";
  ASSERT_FALSE(sys::writeFile(stale, std::string(300000, 'x'), 0600));  // longer than the copy: must be truncated
  ASSERT_FALSE(copyFile(from, to));
  EXPECT_EQ(sys::readFile(to), big);
  EXPECT_FALSE(sys::exists(stale));
}

TEST(CopyFile, MissingSourceLeavesTheTargetAlone) {
  test::tempProfile prof;
  fs::path to = prof.root / "to.bin";
  ASSERT_FALSE(sys::writeFile(to, "keep", 0600));
  auto e = copyFile(prof.root / "absent.bin", to);
  EXPECT_TRUE(e);
  EXPECT_NE(e.msg.find("absent.bin"), std::string::npos) << e.msg;
  EXPECT_EQ(sys::readFile(to), "keep");
}

TEST(CopyFile, DriverLibraryOnlyWhenItsDigestIsAccepted) {
  test::tempProfile prof;
  fs::path from = prof.root / "wintun.dll", to = prof.root / "installed.dll", tmp = prof.root / "installed.dll.new";
  const std::string library = "a stand-in driver library";
  ASSERT_FALSE(sys::writeFile(from, library, 0644));
  // Refused or missing, the text says which file, where, and what to do.
  const std::string accepts = "Tarn accepts only the official Wintun 0.14.1 build of wintun.dll for amd64. ";
  const std::string fix = "Download Tarn again, which brings that file, and keep it beside HeronVPN.exe.";
  auto e = copyDriverLibrary(from, to);
  EXPECT_EQ(e.msg, from.string() + " isn\u2019t a copy Tarn can use: " + accepts + fix);
  EXPECT_FALSE(sys::exists(to));
  EXPECT_FALSE(sys::exists(tmp));

  acceptDriverForTests(sha256(library));
  e = copyDriverLibrary(from, to);
  ASSERT_FALSE(e) << e.msg;
  EXPECT_EQ(sys::readFile(to), library);

  // One byte off is another library; the accepted copy stays.
  ASSERT_FALSE(sys::writeFile(from, "a stand-in driver librarz", 0644));
  EXPECT_TRUE(copyDriverLibrary(from, to));
  EXPECT_EQ(sys::readFile(to), library);
  e = copyDriverLibrary(prof.root / "wintun.dll.gone" / "wintun.dll", to);
  EXPECT_EQ(e.msg, "there is no wintun.dll in " + (prof.root / "wintun.dll.gone").string() +
                       ", the folder HeronVPN.exe was started from, where it must be. " + accepts + fix);
  EXPECT_EQ(sys::readFile(to), library);
}

TEST(Install, MalformedAccountIdTouchesNothing) {
  test::tempProfile prof;
  fs::remove_all(A().P.shared);
  std::vector<std::string> bad = {"", "not-a-sid", "S-x-1", "S-1-5-21-1-2-3 ; rm -rf /"};
#ifndef _WIN32
  for (auto s : {"S-1-5-21-1-2-3-1001", "-1", "12a", "4294967295", " 1000", "99999999999"}) bad.push_back(s);
#endif
  for (auto& sid : bad) {
    EXPECT_EQ(install(sid).msg, "bad account id") << "\"" << sid << "\"";
    EXPECT_FALSE(sys::exists(A().P.install)) << sid;
    EXPECT_FALSE(sys::exists(A().P.shared)) << sid;
  }
}

TEST(ServiceControl, NothingInstalled) {
  test::tempProfile prof;
  if (auto s = openSvc(svc::accQueryStatus)) GTEST_SKIP() << "a Tarn Tunnel service is registered on this machine";
  EXPECT_EQ(serviceState(), 1);
  EXPECT_TRUE(setupNeeded());
  auto e = startService();
  EXPECT_EQ(e.msg.rfind("couldn\u2019t reach the Tarn Tunnel service: ", 0), 0u) << e.msg;
  EXPECT_TRUE(stopService());
}

TEST(Setup, MySidIsAnAccountTheSetUpAccepts) {
  auto sid = mySID();
  ASSERT_FALSE(sid.empty());
  EXPECT_TRUE(svc::validAccount(sid)) << sid;
}

#ifndef _WIN32
// The message file sits where any account may write (/tmp): only one the
// elevated set-up wrote in this run is shown.
TEST(Setup, MessageNotFromThisSetUpIsNotShown) {
  ASSERT_EQ(geteuid(), 0u) << "needs root to plant as another account";
  test::tempProfile prof;
  const std::string errFile = A().P.setupErr.string();
  struct Case {
    const char* name;
    bool planted;  // a message from before the run lies there
    std::string body;
    std::string want;
  } cases[] = {
      {"another account's", false,
       "printf 'run sudo rm -rf ~' >'" + errFile + "'; chown 65534 '" + errFile + "'; exit 1\n",
       "setup didn\u2019t finish: code 1"},
      {"left before a set-up that never ran", true, "exit 127\n", "setup didn\u2019t finish: code 127"},
      {"this run's own", true, "printf 'copying: gone' >'" + errFile + "'; exit 1\n",
       "setup didn\u2019t finish: copying: gone"},
  };
  const fs::path sh = prof.root / "setup.sh";
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sys::removeFile(A().P.setupErr);
    if (c.planted) ASSERT_FALSE(sys::writeFile(A().P.setupErr, "an old message", 0644));
    ASSERT_FALSE(sys::writeFile(sh, "#!/bin/sh\n" + c.body, 0755));
    EXPECT_EQ(runSetup(sh).msg, c.want);
  }
}
#endif

}  // namespace
}  // namespace heron
