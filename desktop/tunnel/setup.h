#pragma once
// The elevated one-time set-up and the dashboard's side of it.
#include <string>

#include "core/error.h"

namespace heron {

// The elevated one-time set-up for the account with this SID.
Error install(const std::string& sid);

}  // namespace heron
