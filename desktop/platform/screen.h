#pragma once
#include <utility>

namespace heron {

// The primary screen's width and height in pixels.
std::pair<int, int> screenSize();

}  // namespace heron
