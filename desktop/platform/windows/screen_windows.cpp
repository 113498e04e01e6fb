#include <windows.h>

#include "platform/screen.h"

namespace heron {

std::pair<int, int> screenSize() { return {GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)}; }

}  // namespace heron
