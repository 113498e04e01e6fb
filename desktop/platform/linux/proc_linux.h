#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace heron::sys {

// Programs started with rights are found where Debian installs them, never
// on the search path.
inline constexpr const char* pkexecPath = "/usr/bin/pkexec";
inline constexpr const char* wireguardGoPath = "/usr/bin/wireguard-go";
inline constexpr const char* iwPath = "/usr/sbin/iw";
inline constexpr const char* nftPath = "/usr/sbin/nft";

// How a program run to its end went.
struct ranProgram {
  int exitCode = -1;  // -1 when it was killed or ran out of time
  std::string out, err;
};

// Runs exe with exactly env, input on its standard input and its two output
// streams read back, and waits for it at most timeoutMs (then kills it). It
// gets only its three standard descriptors. The text when it could not start.
std::expected<ranProgram, std::string> runFed(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                              const std::string& input, const std::vector<std::string>& env,
                                              int timeoutMs);

// Starts exe detached (own session, null standard streams, no inherited
// descriptors) and does not wait for it; with env, the program gets exactly
// that environment. 0 when it was started, else the errno of the failure
// (-1 when the reason is unknown).
int spawnDetached(const std::filesystem::path& exe, const std::vector<std::string>& args,
                  const std::vector<std::string>* env);

}  // namespace heron::sys
