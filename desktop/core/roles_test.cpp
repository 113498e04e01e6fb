#include "core/roles.h"

#include <gtest/gtest.h>

namespace heron {

TEST(Roles, DispatchIsExactAndCounted) {
  struct Case {
    std::vector<std::string> args;
    role want;
  } cases[] = {
      {{}, role::dashboard},
      {{"--pet"}, role::pet},
      {{"--pet-on"}, role::petOn},
      {{"--service"}, role::service},
      {{"--install", "S-1-5-21-1"}, role::install},
      {{"--install"}, role::dashboard},
      {{"--pet", "x"}, role::dashboard},
      {{"--service", "x"}, role::dashboard},
      {{"--install", "S-1", "x"}, role::dashboard},
      {{"--PET"}, role::dashboard},
      {{"--Service"}, role::dashboard},
      {{"pet"}, role::dashboard},
      {{"--unknown"}, role::dashboard},
  };
  for (auto& c : cases) {
    EXPECT_EQ(pickRole(c.args), c.want) << ::testing::PrintToString(c.args);
  }
}

}  // namespace heron

#include "platform/sys.h"
#include "support/tempenv.h"
#include "tunnel/service.h"
#include "tunnel/setup.h"

namespace heron {

TEST(Roles, SetupFailureWritesExactlyTheMessage) {
  test::tempProfile prof;
  auto& p = A().P;
  ASSERT_FALSE(sys::writeFile(p.setupErr, "left from an earlier run", 0644));
  std::string want = install("S-1-5-21-1-2-3-1001").msg;
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(runSetupRole("S-1-5-21-1-2-3-1001"), 1);
  EXPECT_EQ(sys::readFile(p.setupErr), want);  // no line end, nothing of the old file
}

TEST(Roles, ServiceByHandExitsWithOne) {
  test::tempProfile prof;
  EXPECT_EQ(runRole(role::service, {"--service"}), 1);
}

}  // namespace heron
