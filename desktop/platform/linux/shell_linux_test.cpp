/*
 * Tests the autostart desktop entry against a temporary profile whose `XDG_CONFIG_HOME` the
 * fixture sets and restores. They check how the Exec path is quoted and escaped, and that the file
 * is owner-only. They also check that `setStartUp` writes and removes the entry, that a relative
 * config home falls back to `HOME`, and that root refuses links on the way.
 */
#include "platform/shell.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/sys.h"
#include "support/tempenv.h"
#include "ui/settings.h"

namespace heron {
namespace {

namespace fs = std::filesystem;

struct StartEntry : ::testing::Test {
  test::tempProfile prof;
  std::string keptConfig = sys::env("XDG_CONFIG_HOME");
  fs::path file = prof.root / "config" / "autostart" / "heronvpn.desktop";
  void SetUp() override { test::setEnv("XDG_CONFIG_HOME", (prof.root / "config").string()); }
  void TearDown() override { test::setEnv("XDG_CONFIG_HOME", keptConfig); }
};

TEST_F(StartEntry, QuotesThePathByTheDesktopEntryRules) {
  struct c {
    const char* path;
    const char* exec;
  };
  // Take `"`: quoting makes it `\"`, and desktop escaping doubles the backslash to `\\"`. A
  // backslash becomes `\\`, then `\\\\`. `%` becomes `%%`, and spaces stay inside the quotes.
  const c cases[] = {
      {"/opt/Tarn VPN/HeronVPN", "\"/opt/Tarn VPN/HeronVPN\""},
      {"/opt/a\"b/$HOME/`x`/100%", "\"/opt/a\\\\\"b/\\\\$HOME/\\\\`x\\\\`/100%%\""},
      {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
  };
  for (auto& x : cases) {
    ASSERT_FALSE(shell::setStartEntry(fs::path(x.path)));
    EXPECT_EQ(shell::startEntry(), x.exec) << x.path;
  }
  auto text = sys::readFile(file);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("[Desktop Entry]\nType=Application\nName=Tarn\n")) << *text;
  // The entry is replaced with mode 0600, so only its owner can read or write it.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(StartEntry, SetStartUpUsesTheRunningProgramAndRemovesTheEntry) {
  setStartUp(true);
  auto exe = sys::exePath();
  ASSERT_TRUE(exe);
  EXPECT_EQ(shell::startEntry(), "\"" + exe->string() + "\"");
  setStartUp(false);
  EXPECT_FALSE(fs::exists(file));
  // The folder exists but holds no entry, so removal reports no error.
  setStartUp(false);  // nothing to remove: still fine
  EXPECT_FALSE(shell::setStartEntry(std::nullopt));
}

TEST_F(StartEntry, RelativeConfigHomeFallsBackToHome) {
  std::string keptHome = sys::env("HOME");
  // A relative value is ignored, so the entry must appear under `HOME/.config`.
  test::setEnv("XDG_CONFIG_HOME", "relative/config");
  test::setEnv("HOME", prof.root.string());
  ASSERT_FALSE(shell::setStartEntry(fs::path("/opt/HeronVPN")));
  EXPECT_TRUE(fs::exists(prof.root / ".config" / "autostart" / "heronvpn.desktop"));
  test::setEnv("HOME", keptHome);
}

// Root's uninstall works in a home someone else hands it: a link anywhere on
// the way to the entry is not gone through, for the removal nor the write.
TEST_F(StartEntry, RootGoesThroughNoLinkInTheHomeItWasGiven) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const fs::path other = prof.root / "other", victim = other / "autostart" / "heronvpn.desktop";
  fs::create_directories(victim.parent_path());
  ASSERT_FALSE(sys::writeFile(victim, "root's entry", 0644));
  struct Case {
    const char* name;
    fs::path config;
  } cases[] = {
      {"config folder is a link", prof.root / "linked"},
      {"a link higher up", prof.root / "up" / "hop" / "other"},
  };
  fs::create_directory_symlink(other, prof.root / "linked");
  fs::create_directories(prof.root / "up");
  fs::create_directory_symlink(prof.root, prof.root / "up" / "hop");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::setEnv("XDG_CONFIG_HOME", c.config.string());
    // A non-empty `Error` is expected: `openWhole` refuses the path, so neither removal nor write
    // reaches the file behind the link.
    EXPECT_TRUE(shell::setStartEntry(std::nullopt));
    EXPECT_EQ(sys::readFile(victim), "root's entry");
    EXPECT_TRUE(shell::setStartEntry(fs::path("/opt/HeronVPN")));
    EXPECT_EQ(sys::readFile(victim), "root's entry");
  }
  // Where no link stands in the way, root removes its entry as any account does.
  test::setEnv("XDG_CONFIG_HOME", (prof.root / "config").string());
  ASSERT_FALSE(shell::setStartEntry(fs::path("/opt/HeronVPN")));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(shell::setStartEntry(std::nullopt));
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace heron
