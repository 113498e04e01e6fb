#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace heron::sys {

// Programs started with rights are found where Debian installs them, never
// on the search path.
inline constexpr const char* pkexecPath = "/usr/bin/pkexec";
inline constexpr const char* wireguardGoPath = "/usr/bin/wireguard-go";
inline constexpr const char* iwPath = "/usr/sbin/iw";

// Starts exe detached (own session, null standard streams, no inherited
// descriptors) and does not wait for it; with env, the program gets exactly
// that environment. 0 when it was started, else the errno of the failure
// (-1 when the reason is unknown).
int spawnDetached(const std::filesystem::path& exe, const std::vector<std::string>& args,
                  const std::vector<std::string>* env);

}  // namespace heron::sys
