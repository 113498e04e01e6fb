#include <gtest/gtest.h>

#include <cstdio>

// Prints a closing line of its own: under Wine the exit code is not trustworthy.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  auto* u = ::testing::UnitTest::GetInstance();
  std::printf("%d passed, %d failed, %d skipped\n", u->successful_test_count(), u->failed_test_count(),
              u->skipped_test_count());
  std::fflush(stdout);
  return rc;
}
