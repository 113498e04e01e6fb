#pragma once
// Asks the backend whether a link is safe to open.
#include <string>

namespace heron {

// Sets the checking form, then the answer (with url0, the link as given) or
// the failure. The link is passed on exactly as given.
void checkLink(const std::string& url);

}  // namespace heron
