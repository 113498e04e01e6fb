#include "core/tasks.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace heron {

namespace {
std::mutex mu;
std::condition_variable cv;
int running = 0;
}  // namespace

void runTask(std::function<void()> fn) {
  {
    std::lock_guard l(mu);
    running++;
  }
  std::thread([fn = std::move(fn)] {
    fn();
    std::lock_guard l(mu);
    if (--running == 0) cv.notify_all();
  }).detach();
}

void waitTasks() {
  std::unique_lock l(mu);
  cv.wait(l, [] { return running == 0; });
}

}  // namespace heron
