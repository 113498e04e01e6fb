#pragma once
// The elevated one-time set-up and the dashboard's side of it.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.h"

namespace heron {

// The elevated one-time set-up for the account with this SID: installs the
// program, secures the shared folder, registers the service and lets the
// account start and stop it.
Error install(const std::string& sid);
// What the set-up and the program leave outside the user's data: the Run
// value, the shared folder's tunnel files, the install folder. The
// installer's uninstall runs it (--uninstall).
Error removeLeftovers();
// Copies through target+".new", so a half-written copy never takes the
// target's place. The source is read through one handle that, on Windows,
// shuts out writers; the copy is made afresh, 0755 (root's when run as root).
Error copyFile(const std::filesystem::path& from, const std::filesystem::path& to);
// The same for the driver library, refused unless its SHA-256 digest is one
// this build accepts (HERON_WINTUN_SHA256 at build time).
Error copyDriverLibrary(const std::filesystem::path& from, const std::filesystem::path& to);
// Tests only: accept one more driver library digest in this process.
void acceptDriverForTests(const std::array<uint8_t, 32>& digest);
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
