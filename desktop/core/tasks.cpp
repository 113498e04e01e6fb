#include "core/tasks.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace heron {

namespace {
std::mutex mu;
std::condition_variable cv;
int running = 0;

std::once_flag heapOnce;

// glibc gives a thread that allocates a heap (arena) of its own, and after a
// large block is freed it raises its mmap threshold to that size and its trim
// threshold to twice that: from then on the speed test's 2 MB upload body
// came from whichever arena its task's thread had, and the freed top of that
// arena (under the raised trim threshold) stayed resident, a few more MB with
// each connect until every arena held one. Fixed thresholds keep large blocks
// mapped on their own and returned when freed. The arenas themselves (eight a
// core by default) each keep a little after a trim; the dashboard's threads
// wait on the network, not on each other's allocations, so a few are enough.
void fixHeapThresholds() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  mallopt(M_ARENA_MAX, 4);
#endif
}

// What a burst of tasks freed in the arenas goes back to the system once none runs.
void releaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void finished() {
  bool idle;
  {
    std::lock_guard l(mu);
    idle = --running == 0;
  }
  if (idle) releaseFreeMemory();
  std::lock_guard l(mu);
  if (running == 0) cv.notify_all();
}
}  // namespace

void runTask(std::function<void()> fn) {
  std::call_once(heapOnce, fixHeapThresholds);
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
