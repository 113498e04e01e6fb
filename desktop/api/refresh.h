#pragma once
#include <stop_token>

namespace heron {

// Brings the whole state up to date; silent on every failure.
void refresh();
// Runs refresh every 5 seconds and on a kick until stopped.
void refresher(std::stop_token st);

}  // namespace heron
