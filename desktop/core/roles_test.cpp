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
