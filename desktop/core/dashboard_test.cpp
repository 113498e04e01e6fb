#include "core/dashboard.h"

#include <gtest/gtest.h>

#include "connection/connect.h"
#include "core/state.h"
#include "support/tempenv.h"

namespace heron {

namespace {

server listedServer(const char* id) {
  return server{.ID = id, .City = "Paris", .CC = "FR", .Endpoint = "198.51.100.5", .Port = 51820, .Pubkey = "cHVi",
                .Online = true};
}

// The connect flow stops at its first check here (no tunnel driver), which
// shows in the error text: that is how the test sees that it ran.
const char* kRan = "wintun.dll is missing. Keep it in the same folder as HeronVPN.exe.";

struct autoRig {
  test::tempProfile prof;
  tunnelHooks savedHooks = hooks();
  std::function<void(std::chrono::milliseconds)> savedWait = autoConnectWait();
  int waits = 0;
  std::function<void(int)> onWait = [](int) {};

  autoRig() {
    hooks().haveWintun = [] { return false; };
    autoConnectWait() = [this](std::chrono::milliseconds d) {
      EXPECT_EQ(d.count(), 500);
      onWait(++waits);
    };
  }
  ~autoRig() {
    hooks() = savedHooks;
    autoConnectWait() = savedWait;
  }
  std::string error() {
    std::lock_guard l(A().mu);
    return A().st.Error;
  }
};

}  // namespace

TEST(AutoConnect, ConnectsOnceTheServerListArrives) {
  autoRig r;
  r.onWait = [](int n) {
    if (n == 3) {
      std::lock_guard l(A().mu);
      A().st.Servers = std::make_shared<const std::vector<server>>(std::vector<server>{listedServer("fr-1")});
    }
  };
  autoConnectTask();
  EXPECT_EQ(r.waits, 3);
  EXPECT_EQ(r.error(), kRan);
}

TEST(AutoConnect, NothingWhenAlreadyConnected) {
  autoRig r;
  {
    std::lock_guard l(A().mu);
    A().st.Connected = true;
    A().st.Servers = std::make_shared<const std::vector<server>>(std::vector<server>{listedServer("fr-1")});
  }
  autoConnectTask();
  EXPECT_EQ(r.waits, 1);
  EXPECT_EQ(r.error(), "");
}

TEST(AutoConnect, GivesUpQuietlyAfterTwentyLooks) {
  autoRig r;
  autoConnectTask();
  EXPECT_EQ(r.waits, 20);
  EXPECT_EQ(r.error(), "");
}

}  // namespace heron
