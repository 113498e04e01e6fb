#pragma once
#include <string>

#include "core/error.h"

namespace heron {

// The elevated one-time set-up for the account with this SID.
Error install(const std::string& sid);
// The --service role; returns the exit code.
int runServiceRole();

}  // namespace heron
