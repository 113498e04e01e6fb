#include "core/devsettings.h"

#include <gtest/gtest.h>

#include "platform/sys.h"
#include "support/tempenv.h"

namespace heron {

// Programs the dashboard starts (the set-up, the companion) inherit its
// environment: the page token must be gone from it once read.
TEST(DevSettings, PageTokenLeavesTheEnvironment) {
  if (!dev::kBuild) GTEST_SKIP() << "not a development build";
  const std::string token(32, 'e');
  test::setEnv("HERON_PAGE_TOKEN", token);
  EXPECT_EQ(dev::takePageToken(), token);
  EXPECT_EQ(sys::env("HERON_PAGE_TOKEN"), "");
  EXPECT_EQ(dev::takePageToken(), "");
}

}  // namespace heron
