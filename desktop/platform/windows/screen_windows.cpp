#include <windows.h>

#include "platform/screen.h"

namespace heron {

std::optional<std::pair<int, int>> screenSize() {
  return std::pair{GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
}

}  // namespace heron
