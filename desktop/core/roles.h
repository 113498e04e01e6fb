#pragma once
#include <optional>
#include <string>
#include <vector>

namespace heron {

enum class role { dashboard, pet, petOn, service, install, uninstall };

// Picks the role from the arguments after the program path: exact,
// case-sensitive, and the count is part of the match.
role pickRole(const std::vector<std::string>& args);

// The set-up role: deletes the error file, runs install, writes the error
// file on failure. Returns the exit code.
int runSetupRole(const std::string& sid);

// The role this process runs, once runRole has begun it (tests set it).
// Windows are for the user's own roles only: the service and the set-up run
// with system rights and never load the window code.
std::optional<role> runningRole();
void setRunningRole(role r);
bool showsWindows(role r);

// Runs the role and returns the process exit code.
int runRole(role r, const std::vector<std::string>& args);

}  // namespace heron
