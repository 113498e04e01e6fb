#include "core/tasks.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace heron {

namespace {
std::mutex mu;
std::condition_variable cv;
int running = 0;

void finished() {
  std::lock_guard l(mu);
  if (--running == 0) cv.notify_all();
}
}  // namespace

void runTask(std::function<void()> fn) {
  {
    std::lock_guard l(mu);
    running++;
  }
  bool started = caught([&] {
    std::thread([fn = std::move(fn)] {
      caught(fn);
      finished();
    }).detach();
  });
  if (!started) finished();
}

void waitTasks() {
  std::unique_lock l(mu);
  cv.wait(l, [] { return running == 0; });
}

}  // namespace heron
