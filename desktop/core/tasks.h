#pragma once
#include <functional>

namespace heron {

// Starts fn as a background task of its own.
void runTask(std::function<void()> fn);
// Waits until no task started by runTask is running (tests and orderly exits).
void waitTasks();

}  // namespace heron
