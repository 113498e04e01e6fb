#pragma once
// The desktop shell: the entry that starts the program at sign-in, and
// handing a web address to the user's browser.
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace heron::shell {

namespace fs = std::filesystem;

// Adds (exe given) or removes (nullopt) the entry that starts exe with no
// arguments when the user signs in. Removing a missing entry is no error.
Error setStartEntry(const std::optional<fs::path>& exe);
// The start command the entry holds now, exactly as stored; nullopt when none.
std::optional<std::string> startEntry();

// Hands an address to the user's browser without waiting; true when the
// opener program was started. The caller checks the address.
bool openAddress(const std::string& address);

}  // namespace heron::shell
