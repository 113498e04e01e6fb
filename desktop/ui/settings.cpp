/*
 * Applies settings-screen changes to the shared settings under its lock, then saves, runs any
 * outside effect and refreshes; outside effects go only through the swappable effects() table.
 */
#include "ui/settings.h"

#include <mutex>

#include "api/refresh.h"
#include "companion/place.h"
#include "core/account.h"
#include "core/state.h"
#include "core/tasks.h"
#include "platform/shell.h"
#include "platform/sys.h"
#include "tunnel/spec.h"

namespace heron {

namespace {

// Exact, case-sensitive match; "Night" is refused.
bool isTheme(const std::string& v) {
  for (const char* t : {"paper", "night", "harbor", "moss", "plum"})
    if (v == t) return true;
  return false;
}

bool isBlock(const std::string& v) {
  // Empty is accepted, handing the level back to the account's preferences; else only a dnsPresets
  // level.
  if (v.empty()) return true;
  for (auto& [level, resolvers] : dnsPresets())
    if (v == level) return true;
  return false;
}

}  // namespace

settingsEffects& effects() {
  static settingsEffects e{
      [] { runTask([] { startPet(); }); },
      [](bool on) { setStartUp(on); },
      [](const std::string& address) { (void)shell::openAddress(address); },
  };
  return e;
}

void setSetting(const std::string& key, const std::string& value) {
  auto& a = A();
  // Only the exact text "true" turns a flag on.
  bool on = value == "true";
  bool startUp;
  {
    std::lock_guard l(a.mu);
    settings& s = a.sv.Settings;
    if (key == "theme") {
      if (isTheme(value)) s.Theme = value;
    } else if (key == "autoConnect") {
      s.AutoConnect = on;
    } else if (key == "startUp") {
      s.StartUp = on;
    } else if (key == "block") {
      if (isBlock(value)) s.Block = value;
    } else if (key == "localNet") {
      if (value.empty() || value == "on" || value == "off") s.LocalNet = value;
    } else if (key == "wifiAuto") {
      s.WifiAuto = on;
    } else if (key == "fireflies") {
      s.NoFireflies = !on;
    } else if (key == "pet") {
      setPetOn(on);
    }
    // Taken under the lock for the start-up effect below.
    startUp = s.StartUp;
  }
  // Runs outside the lock for every key, unknown ones included.
  save();
  if (key == "pet" && on) effects().startPet();
  if (key == "startUp") effects().setStartUp(startUp);
  refresh();
}

void setStartUp(bool on) {
  if (!on) {
    (void)shell::setStartEntry(std::nullopt);
    return;
  }
  // Without an executable path the entry is left unchanged.
  if (auto exe = sys::exePath()) (void)shell::setStartEntry(*exe);
}

void openURL(const std::string& address) {
  if (!address.starts_with("https://")) return;
  effects().openAddress(address);
}

}  // namespace heron
