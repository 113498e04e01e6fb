/*
 * Drives setSetting, openURL and the bound hv_setting and hv_open calls against a temporary
 * profile and a fake backend, then checks the stored settings and the refreshed view. The fixture
 * swaps the effects table for recorders in SetUp and restores the copy taken at construction in
 * TearDown, so no companion, start-up entry or browser is touched and counts start at zero per
 * test.
 */
#include "ui/settings.h"

#include <gtest/gtest.h>

#include "companion/place.h"
#include "core/account.h"
#include "core/state.h"
#include "support/fakebackend.h"
#include "ui/bridge.h"

namespace heron {
namespace {

struct Settings : ::testing::Test {
  test::tempProfile prof;
  test::fakeBackend be;
  // Copied when the fixture is built, before SetUp replaces the table.
  settingsEffects kept = effects();
  int petStarts = 0;
  std::vector<bool> startUps;
  std::vector<std::string> opened;

  void SetUp() override {
    // The account's preferences that refresh falls back to when block or localNet is cleared.
    be.me = {{"user", {{"email", "me@example.com"}}}, {"prefs", {{"dns", "9.9.9.9"}, {"lan", true}}},
             {"nodes", json::array()}};
    {
      std::lock_guard l(A().mu);
      A().sv.Token = "tok-1";
    }
    effects() = {[this] { petStarts++; }, [this](bool on) { startUps.push_back(on); },
                 [this](const std::string& a) { opened.push_back(a); }};
  }
  void TearDown() override { effects() = kept; }

  // Copies taken under the state lock, so a test compares a snapshot.
  settings saved() {
    std::lock_guard l(A().mu);
    return A().sv.Settings;
  }
  view shown() {
    std::lock_guard l(A().mu);
    return A().st;
  }
};

TEST_F(Settings, AcceptsExactlyTheListedValues) {
  struct step {
    const char* key;
    const char* value;
    std::string settings::* field;
    const char* want;
  };
  // Steps run in order against one profile: each refused value must leave the last accepted one,
  // so "Night" still reads "night" and "custom" still reads "ads".
  const step steps[] = {
      {"theme", "night", &settings::Theme, "night"},
      {"theme", "Night", &settings::Theme, "night"},
      {"theme", "paper night", &settings::Theme, "night"},
      {"theme", "", &settings::Theme, "night"},
      {"theme", " moss", &settings::Theme, "night"},
      {"theme", "plum", &settings::Theme, "plum"},
      {"block", "ads", &settings::Block, "ads"},
      {"block", "custom", &settings::Block, "ads"},
      {"block", "Malware", &settings::Block, "ads"},
      {"block", "", &settings::Block, ""},
      {"localNet", "off", &settings::LocalNet, "off"},
      {"localNet", "ON", &settings::LocalNet, "off"},
      {"localNet", "on", &settings::LocalNet, "on"},
      {"localNet", "", &settings::LocalNet, ""},
  };
  for (auto& s : steps) {
    setSetting(s.key, s.value);
    EXPECT_EQ(saved().*s.field, s.want) << s.key << "=\"" << s.value << "\"";
  }
}

TEST_F(Settings, FlagsAreTrueOnlyForTheExactText) {
  struct step {
    const char* key;
    const char* value;
    bool settings::* field;
    bool want;
  };
  // fireflies is stored inverted: any text but "true", the empty one included, sets NoFireflies.
  const step steps[] = {
      {"autoConnect", "true", &settings::AutoConnect, true}, {"autoConnect", "TRUE", &settings::AutoConnect, false},
      {"wifiAuto", "true", &settings::WifiAuto, true},       {"wifiAuto", "1", &settings::WifiAuto, false},
      {"fireflies", "false", &settings::NoFireflies, true},  {"fireflies", "true", &settings::NoFireflies, false},
      {"fireflies", "", &settings::NoFireflies, true},
  };
  for (auto& s : steps) {
    setSetting(s.key, s.value);
    EXPECT_EQ(saved().*s.field, s.want) << s.key << "=\"" << s.value << "\"";
  }
}

TEST_F(Settings, SavedAndRefreshedBeforeReturning) {
  setSetting("block", "ads");
  EXPECT_EQ(shown().Block, "ads");
  EXPECT_EQ(shown().Settings.Block, "ads");
  // Empty hands the level back to the account's preferences.
  setSetting("block", "");
  // The level now comes from the fake account's preferences.
  EXPECT_EQ(shown().Block, "malware");
  setSetting("localNet", "off");
  EXPECT_FALSE(shown().LocalNet);
  setSetting("localNet", "");
  EXPECT_TRUE(shown().LocalNet);

  setSetting("theme", "moss");
  {
    std::lock_guard l(A().mu);
    // Clearing the in-memory copy before load proves the value came back from the account file.
    A().sv = heron::saved{};
  }
  load();
  EXPECT_EQ(saved().Theme, "moss") << "the account file was not rewritten";
}

TEST_F(Settings, UnknownKeyChangesNothingButStillSaves) {
  setSetting("theme", "harbor");
  settings before = saved();
  // With the file gone, its reappearance shows that unknown keys still save.
  std::filesystem::remove(A().P.account);
  setSetting("Theme", "plum");
  setSetting("nonsense", "true");
  EXPECT_EQ(saved(), before);
  EXPECT_TRUE(std::filesystem::exists(A().P.account));
  EXPECT_EQ(petStarts, 0);
  EXPECT_TRUE(startUps.empty());
}

TEST_F(Settings, StartUpWritesTheFlagThenTheEntry) {
  setSetting("startUp", "true");
  // "yes" is not "true": the flag is stored off and the effect gets false.
  setSetting("startUp", "yes");
  EXPECT_EQ(startUps, (std::vector<bool>{true, false}));
  EXPECT_FALSE(saved().StartUp);
}

TEST_F(Settings, PetGoesToThePlacementFile) {
  setSetting("pet", "true");
  // loadPlace reads the placement file back.
  EXPECT_TRUE(loadPlace().On);
  EXPECT_TRUE(shown().Settings.Pet);
  EXPECT_EQ(petStarts, 1);
  setSetting("pet", "false");
  EXPECT_FALSE(loadPlace().On);
  EXPECT_FALSE(shown().Settings.Pet);
  EXPECT_EQ(petStarts, 1) << "switching off starts nothing";
}

TEST_F(Settings, OnlyEncryptedWebAddressesOpen) {
  for (const char* a : {"http://tarn.example/", "tarn.example", "", "HTTPS://tarn.example/", " https://x.example/",
                        "javascript:alert(1)", "file:///etc/passwd"})
    openURL(a);
  EXPECT_TRUE(opened.empty());
  // The bound hv_open reaches the recorder.
  ASSERT_TRUE(callBound("hv_open", json::array({"https://tarn.example/plans"})));
  EXPECT_EQ(opened, (std::vector<std::string>{"https://tarn.example/plans"}));
}

TEST_F(Settings, BoundSettingRunsInline) {
  ASSERT_TRUE(callBound("hv_setting", json::array({"theme", "harbor"})));
  EXPECT_EQ(shown().Settings.Theme, "harbor");
  // A missing argument or a non-string value is refused by the binding.
  EXPECT_FALSE(callBound("hv_setting", json::array({"theme"})));
  EXPECT_FALSE(callBound("hv_setting", json::array({"autoConnect", true})));
}

}  // namespace
}  // namespace heron
