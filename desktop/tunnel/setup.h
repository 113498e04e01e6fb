#pragma once
// The elevated one-time set-up and the dashboard's side of it.
#include <filesystem>
#include <string>

#include "core/error.h"

namespace heron {

// The elevated one-time set-up for the account with this SID: installs the
// program, secures the shared folder, registers the service and lets the
// account start and stop it.
Error install(const std::string& sid);
// Copies through target+".new", so a half-written copy never takes the
// target's place.
Error copyFile(const std::filesystem::path& from, const std::filesystem::path& to);
// Makes path a folder with the descriptor's owner and access list, protected
// from inheritance, never through a link standing in its place.
Error lockDown(const std::filesystem::path& path, const std::string& descriptor);

// The account running this process, or empty.
std::string mySID();
// True unless the service exists and the installed executable is this one.
bool setupNeeded();
// Runs the set-up elevated and waits up to 2 minutes for it.
Error runSetup();
// The same with the program at exe in place of the running one.
Error runSetup(const std::filesystem::path& exe);

}  // namespace heron
