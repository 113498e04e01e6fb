#pragma once
#include <string>

namespace heron {

// The embedded dashboard page, or nullptr while this build carries none.
const std::string* dashboardPage();
// Puts the backend's address in place of the page's "@HERON_API@" constant.
std::string withApiBase(std::string page);

}  // namespace heron
