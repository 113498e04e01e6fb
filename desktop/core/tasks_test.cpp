#include "core/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "core/jsonutil.h"

namespace heron {
namespace {

TEST(Tasks, AnEscapingExceptionEndsOnlyItsTask) {
  std::atomic<int> ran{0};
  runTask([] { throw std::runtime_error("no"); });
  // The kind that once ended a whole process: the library's own throw.
  runTask([] { [[maybe_unused]] json j = json::parse(std::string(R"({"port":1e400})")); });
  runTask([&] { ran++; });
  waitTasks();  // every task counted out, thrown or not
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(caught([] { throw 7; }));
  EXPECT_TRUE(caught([&] { ran++; }));
  EXPECT_EQ(ran, 2);
}

#if defined(__GLIBC__)
// A large block freed in a task must not turn the next ones into arena
// memory, whose freed top then stays resident (a few MB per speed test).
TEST(Tasks, LargeBlocksStayMappedOnTheirOwnAfterOneIsFreed) {
  size_t mappedBefore = 0, mappedDuring = 0;
  runTask([&] {
    auto first = std::make_unique<char[]>(3 << 20);
    first[0] = 1;
    first.reset();
    mappedBefore = mallinfo2().hblks;
    auto second = std::make_unique<char[]>(2 << 20);
    second[0] = 1;
    mappedDuring = mallinfo2().hblks;
  });
  waitTasks();
  EXPECT_EQ(mappedDuring, mappedBefore + 1);
}
#endif

}  // namespace
}  // namespace heron
