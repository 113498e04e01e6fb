#pragma once
#include <string>

namespace heron {

// The embedded dashboard page, or nullptr while this build carries none.
const std::string* dashboardPage();

}  // namespace heron
