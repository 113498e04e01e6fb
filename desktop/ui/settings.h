#pragma once
// The settings screen's changes and the page's way to open a web address.
#include <functional>
#include <string>

namespace heron {

// Applies one setting by key, saves the account file, runs the setting's side
// effect and refreshes. Unknown keys and unaccepted values change nothing.
void setSetting(const std::string& key, const std::string& value);
// Writes or removes the start-up entry for the running executable; errors ignored.
void setStartUp(bool on);
// Opens an https:// address in the user's browser; anything else is ignored.
void openURL(const std::string& address);

// What setSetting and openURL set in motion outside the process; tests swap
// these for recorders so no companion, entry or browser is started.
struct settingsEffects {
  std::function<void()> startPet;
  std::function<void(bool)> setStartUp;
  std::function<void(const std::string&)> openAddress;
};
settingsEffects& effects();

}  // namespace heron
