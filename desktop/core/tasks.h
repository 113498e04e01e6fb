#pragma once
#include <functional>
#include <utility>

namespace heron {

// Runs fn; an exception it lets out ends only this piece of work, never the
// process (one escaping a thread's body would be std::terminate). False when
// fn did not return normally.
template <class F>
bool caught(F&& fn) noexcept {
  try {
    std::forward<F>(fn)();
    return true;
  } catch (...) {
    return false;
  }
}

// Starts fn as a background task of its own; one that cannot be started
// (the system has no thread to give) is dropped.
void runTask(std::function<void()> fn);
// Waits until no task started by runTask is running (tests and orderly exits).
void waitTasks();

}  // namespace heron
