#include "core/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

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

}  // namespace
}  // namespace heron
