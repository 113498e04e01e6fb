#include "platform/screen.h"

#include "platform/linux/windowmodule.h"

namespace heron {

// Known once a window of this process has opened the display.
std::optional<std::pair<int, int>> screenSize() {
  int w = 0, h = 0;
  if (auto* m = windowmodule::loadedModule(); m && m->screenSize(&w, &h)) return std::pair{w, h};
  return std::nullopt;
}

}  // namespace heron
