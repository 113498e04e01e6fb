#include "platform/screen.h"

namespace heron {

// Without a display library linked in, the size of the primary screen is not
// known here; a common desktop size keeps the corner placement on screen.
std::pair<int, int> screenSize() { return {1920, 1080}; }

}  // namespace heron
