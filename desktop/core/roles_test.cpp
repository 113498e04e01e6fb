#include "core/roles.h"

#include <gtest/gtest.h>

namespace heron {

TEST(Roles, DispatchIsExactAndCounted) {
  struct Case {
    std::vector<std::string> args;
    role want;
  } cases[] = {
      {{}, role::dashboard},
      {{"--pet"}, role::pet},
      {{"--pet-on"}, role::petOn},
      {{"--service"}, role::service},
      {{"--uninstall"}, role::uninstall},
      {{"--uninstall", "x"}, role::dashboard},
      {{"--install", "S-1-5-21-1"}, role::install},
      {{"--install"}, role::dashboard},
      {{"--pet", "x"}, role::dashboard},
      {{"--service", "x"}, role::dashboard},
      {{"--install", "S-1", "x"}, role::dashboard},
      {{"--PET"}, role::dashboard},
      {{"--Service"}, role::dashboard},
      {{"pet"}, role::dashboard},
      {{"--unknown"}, role::dashboard},
  };
  for (auto& c : cases) {
    EXPECT_EQ(pickRole(c.args), c.want) << ::testing::PrintToString(c.args);
  }
}

}  // namespace heron

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>

#include "platform/sys.h"
#include "support/tempenv.h"
#include "tunnel/service.h"
#include "tunnel/setup.h"

namespace heron {

namespace fs = std::filesystem;

TEST(Roles, SetupFailureWritesExactlyTheMessage) {
  test::tempProfile prof;
  auto& p = A().P;
  ASSERT_FALSE(sys::writeFile(p.setupErr, "left from an earlier run", 0644));
  std::string want = install("S-1-5-21-1-2-3-1001").msg;
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(runSetupRole("S-1-5-21-1-2-3-1001"), 1);
  EXPECT_EQ(sys::readFile(p.setupErr), want);  // no line end, nothing of the old file
}

#ifndef _WIN32
// The set-up runs elevated but writes into the user's temporary folder.
TEST(Roles, SetupErrorFileIsNeverWrittenThroughALink) {
  test::tempProfile prof;
  auto& p = A().P;
  const fs::path victim = prof.root / "victim";
  ASSERT_FALSE(sys::writeFile(victim, "keep", 0600));
  const std::string bad = "S-1-5-21-1-2-3-1001";

  // A link at the file's name goes; the message lands in a fresh file.
  ASSERT_EQ(symlink(victim.c_str(), p.setupErr.c_str()), 0);
  EXPECT_EQ(runSetupRole(bad), 1);
  struct stat st {};
  ASSERT_EQ(lstat(p.setupErr.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(sys::readFile(p.setupErr), install(bad).msg);

  // A temporary folder that is a link is not written into at all.
  const fs::path tmp = p.setupErr.parent_path(), elsewhere = prof.root / "elsewhere";
  fs::create_directory(elsewhere);
  fs::remove_all(tmp);
  ASSERT_EQ(symlink(elsewhere.c_str(), tmp.c_str()), 0);
  EXPECT_EQ(runSetupRole(bad), 1);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(sys::readFile(victim), "keep");
}

// The user names the whole path (TMPDIR): a link higher up leads nowhere either.
TEST(Roles, SetupErrorFileFollowsNoLinkHigherUp) {
  test::tempProfile prof;
  auto& p = A().P;
  const fs::path closed = prof.root / "closed";
  fs::create_directories(closed / "sub");
  ASSERT_EQ(symlink(closed.c_str(), (prof.root / "lnk").c_str()), 0);
  const std::string bad = "S-1-5-21-1-2-3-1001";
  for (const fs::path& tmp : {prof.root / "lnk" / ".", prof.root / "lnk" / "sub", prof.root / "tmp" / ".." / "lnk"}) {
    p.setupErr = tmp / "heronvpn-setup-error.txt";
    EXPECT_EQ(runSetupRole(bad), 1) << tmp;
    EXPECT_FALSE(fs::exists(closed / "heronvpn-setup-error.txt")) << tmp;
    EXPECT_FALSE(fs::exists(closed / "sub" / "heronvpn-setup-error.txt")) << tmp;
  }
  // A plain path with "." in it still gets the message.
  p.setupErr = prof.root / "." / "tmp" / "heronvpn-setup-error.txt";
  EXPECT_EQ(runSetupRole(bad), 1);
  EXPECT_EQ(sys::readFile(prof.root / "tmp" / "heronvpn-setup-error.txt"), install(bad).msg);
}
#endif

TEST(Roles, ServiceByHandExitsWithOne) {
  test::tempProfile prof;
  EXPECT_EQ(runRole(role::service, {"--service"}), 1);
}

}  // namespace heron
