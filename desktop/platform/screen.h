#pragma once
#include <optional>
#include <utility>

namespace heron {

// The primary screen's width and height in pixels; nothing while this process
// has no display open (Linux, before its first window).
std::optional<std::pair<int, int>> screenSize();

}  // namespace heron
