#include "platform/shell.h"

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
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(StartEntry, SetStartUpUsesTheRunningProgramAndRemovesTheEntry) {
  setStartUp(true);
  auto exe = sys::exePath();
  ASSERT_TRUE(exe);
  EXPECT_EQ(shell::startEntry(), "\"" + exe->string() + "\"");
  setStartUp(false);
  EXPECT_FALSE(fs::exists(file));
  setStartUp(false);  // nothing to remove: still fine
  EXPECT_FALSE(shell::setStartEntry(std::nullopt));
}

TEST_F(StartEntry, RelativeConfigHomeFallsBackToHome) {
  std::string keptHome = sys::env("HOME");
  test::setEnv("XDG_CONFIG_HOME", "relative/config");
  test::setEnv("HOME", prof.root.string());
  ASSERT_FALSE(shell::setStartEntry(fs::path("/opt/HeronVPN")));
  EXPECT_TRUE(fs::exists(prof.root / ".config" / "autostart" / "heronvpn.desktop"));
  test::setEnv("HOME", keptHome);
}

}  // namespace
}  // namespace heron
