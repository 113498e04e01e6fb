// stopService against a service that is still starting or already stopping,
// both of which refuse the stop control for a while (Windows error 1061).
// The service is the slowsvc helper, registered under the tunnel's name.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/sys.h"
#include "platform/windows/wide.h"
#include "tunnel/svcctl.h"

namespace heron {
namespace {

namespace fs = std::filesystem;

class SlowService : public ::testing::Test {
 protected:
  SC_HANDLE m = nullptr, s = nullptr;

  void SetUp() override {
    fs::path exe = sys::exePath()->parent_path() / L"testbin" / L"slowsvc.exe";
    ASSERT_TRUE(sys::exists(exe)) << "testbin is missing beside the test program";
    m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(m) << win::errorText(GetLastError());
    std::wstring cmd = L"\"" + exe.native() + L"\" 1500 1500";
    s = CreateServiceW(m, L"HeronVPNTunnel", L"Tarn Tunnel", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, cmd.c_str(), nullptr, nullptr, nullptr, nullptr,
                       nullptr);
    ASSERT_TRUE(s) << "a HeronVPNTunnel service is left over? " << win::errorText(GetLastError());
  }
  void TearDown() override {
    if (s) {
      // Stopped before it goes, so the next test can register the name again.
      SERVICE_STATUS st{};
      for (int i = 0; i < 200 && QueryServiceStatus(s, &st) && st.dwCurrentState != SERVICE_STOPPED; i++) {
        ControlService(s, SERVICE_CONTROL_STOP, &st);
        Sleep(50);
      }
      DeleteService(s);
      CloseServiceHandle(s);
    }
    if (m) CloseServiceHandle(m);
  }
  DWORD state() {
    SERVICE_STATUS st{};
    return QueryServiceStatus(s, &st) ? st.dwCurrentState : 0;
  }
  // Starts it and gives the state it is in once the start is under way.
  DWORD start() {
    if (!StartServiceW(s, 0, nullptr)) return 0;
    for (int i = 0; i < 40 && state() == SERVICE_STOPPED; i++) Sleep(25);
    return state();
  }
};

TEST_F(SlowService, StopWhileStartingWaitsForItThenStopsIt) {
  ASSERT_EQ(start(), DWORD(SERVICE_START_PENDING));
  Error e = stopService();
  EXPECT_FALSE(e) << e.msg;
  EXPECT_EQ(state(), DWORD(SERVICE_STOPPED));
}

TEST_F(SlowService, StopWhileStoppingWaitsForTheStop) {
  ASSERT_EQ(start(), DWORD(SERVICE_START_PENDING));
  for (int i = 0; i < 100 && state() != SERVICE_RUNNING; i++) Sleep(50);
  SERVICE_STATUS st{};
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st)) << win::errorText(GetLastError());
  ASSERT_EQ(state(), DWORD(SERVICE_STOP_PENDING));
  Error e = stopService();
  EXPECT_FALSE(e) << e.msg;
  EXPECT_EQ(state(), DWORD(SERVICE_STOPPED));
}

}  // namespace
}  // namespace heron
