// The set-up and the service control against Wine's real service manager.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "core/crypto.h"
#include "core/state.h"
#include "platform/svcctl.h"
#include "platform/sys.h"
#include "platform/windows/wide.h"
#include "tunnel/setup.h"
#include "tunnel/svcctl.h"

namespace heron {
namespace {

namespace fs = std::filesystem;

struct scm {
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE s = m ? OpenServiceW(m, L"HeronVPNTunnel", SERVICE_ALL_ACCESS) : nullptr;
  ~scm() {
    if (s) CloseServiceHandle(s);
    if (m) CloseServiceHandle(m);
  }
};

class WinService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto exe = sys::env("HERON_EXE");
    ASSERT_FALSE(exe.empty()) << "set HERON_EXE to the path of HeronVPN.exe";
    dir = sys::tempDir() / (L"heron-svc-" + std::to_wstring(GetCurrentProcessId()));
    ASSERT_FALSE(sys::makeDirs(dir, 0700));
    // A copy of its own, so the test decides what lies beside it.
    heron = dir / L"HeronVPN.exe";
    ASSERT_TRUE(CopyFileW(win::widen(exe).c_str(), heron.c_str(), FALSE)) << win::errorText(GetLastError());
    installed = sys::programFiles() / L"HeronVPN" / L"HeronVPN.exe";
  }
  void TearDown() override {
    scm h;
    if (h.s) DeleteService(h.s);
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!besideMe.empty()) fs::remove(besideMe, ec);
  }
  fs::path besideMe;  // a wintun.dll put beside this test program
  fs::path dir, heron, installed;
};

TEST(WinAccount, OnlyAUserAccountIsAccepted) {
  EXPECT_TRUE(svc::validAccount(mySID()));
  for (auto sid : {"S-1-1-0", "S-1-5-32-544", "S-1-5-32-545", "S-1-5-18", "S-1-5-11", "S-1-5-21-1-2-3-1001", "SY"})
    EXPECT_FALSE(svc::validAccount(sid)) << sid;
  EXPECT_EQ(install("S-1-1-0").msg, "bad account id");
}

TEST_F(WinService, SetUpRegistersTheServiceForThisAccount) {
  std::string sid = mySID();
  ASSERT_EQ(sid.rfind("S-1-", 0), 0u) << sid;

  // Either way the person is told which file, where, and what to do.
  auto tellsWhatToDo = [](const std::string& msg) {
    return msg.find("Tarn accepts only the official Wintun 0.14.1 build of wintun.dll for amd64. Download Tarn "
                    "again") != std::string::npos;
  };
  // Without wintun.dll the program is copied and then the set-up stops.
  sys::removeFile(installed);
  auto e = runSetup(heron);
  EXPECT_EQ(e.msg.rfind("setup didn\u2019t finish: copying wintun.dll: there is no wintun.dll in " +
                            win::narrow(dir.native()) + ", the folder HeronVPN.exe was started from",
                        0),
            0u)
      << e.msg;
  EXPECT_TRUE(tellsWhatToDo(e.msg)) << e.msg;
  EXPECT_TRUE(sys::exists(installed)) << "the executable is copied before wintun.dll";
  EXPECT_EQ(fileHash(installed), fileHash(heron)) << "the running program is what was copied";

  // A library this build does not know stays out: the system's service would load it.
  const std::string standIn = "not a real driver library";
  ASSERT_FALSE(sys::writeFile(dir / L"wintun.dll", standIn, 0644));
  e = runSetup(heron);
  EXPECT_EQ(e.msg.rfind("setup didn\u2019t finish: copying wintun.dll: " + win::narrow((dir / L"wintun.dll").native()) +
                            " isn\u2019t a copy Tarn can use",
                        0),
            0u)
      << e.msg;
  EXPECT_TRUE(tellsWhatToDo(e.msg)) << e.msg;
  EXPECT_FALSE(sys::exists(installed.parent_path() / L"wintun.dll"));

  // The rest through this test program, which may accept the stand-in: it
  // installs itself and then answers as the service (see testmain.cpp).
  acceptDriverForTests(sha256(standIn));
  besideMe = sys::exePath()->parent_path() / L"wintun.dll";
  ASSERT_FALSE(sys::writeFile(besideMe, standIn, 0644));
  e = install(sid);
  ASSERT_FALSE(e) << e.msg;
  EXPECT_EQ(sys::readFile(installed.parent_path() / L"wintun.dll"), standIn);
  EXPECT_EQ(fileHash(installed), fileHash(*sys::exePath()));

  scm h;
  ASSERT_TRUE(h.s) << win::errorText(GetLastError());
  DWORD n = 0;
  QueryServiceConfigW(h.s, nullptr, 0, &n);
  std::vector<BYTE> buf(n + 16);
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  ASSERT_TRUE(QueryServiceConfigW(h.s, cfg, DWORD(buf.size()), &n)) << win::errorText(GetLastError());
  EXPECT_EQ(std::wstring(cfg->lpBinaryPathName), L"\"" + installed.native() + L"\" --service");
  EXPECT_EQ(win::narrow(cfg->lpDisplayName), "Tarn Tunnel");
  EXPECT_EQ(cfg->dwServiceType, DWORD(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(cfg->dwStartType, DWORD(SERVICE_DEMAND_START));
  EXPECT_EQ(cfg->dwErrorControl, DWORD(SERVICE_ERROR_NORMAL));

  n = 0;
  QueryServiceConfig2W(h.s, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &n);
  std::vector<BYTE> dbuf(n + 16);
  ASSERT_TRUE(QueryServiceConfig2W(h.s, SERVICE_CONFIG_DESCRIPTION, dbuf.data(), DWORD(dbuf.size()), &n));
  auto* desc = reinterpret_cast<SERVICE_DESCRIPTIONW*>(dbuf.data());
  EXPECT_EQ(win::narrow(desc->lpDescription ? desc->lpDescription : L""),
            "Runs Pebble\u2019s tunnel for Tarn. Started and stopped by the Tarn app.");

  // The account may query, start, stop and read the permissions, nothing more.
  n = 0;
  QueryServiceObjectSecurity(h.s, DACL_SECURITY_INFORMATION, nullptr, 0, &n);
  std::vector<BYTE> sd(n + 16);
  ASSERT_TRUE(QueryServiceObjectSecurity(h.s, DACL_SECURITY_INFORMATION, sd.data(), DWORD(sd.size()), &n))
      << win::errorText(GetLastError());
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd.data(), &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl);
  PSID me = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(win::widen(sid).c_str(), &me));
  DWORD mask = 0;
  for (DWORD i = 0; i < dacl->AceCount; i++) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (a->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && EqualSid(&a->SidStart, me)) mask = a->Mask;
  }
  LocalFree(me);
  LPWSTR shown = nullptr;
  std::string sddl;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd.data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                           &shown, nullptr)) {
    sddl = win::narrow(shown);
    LocalFree(shown);
  }
  // Wine 8 keeps no service security: it answers every query with an empty
  // access list, which on Windows would lock everyone out.
  if (dacl->AceCount == 0)
    std::printf("note: this service manager reports no access list (%s); the account's entry is not checked\n",
                sddl.c_str());
  else
    EXPECT_EQ(mask, DWORD(SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS | SERVICE_START |
                        SERVICE_STOP | SERVICE_INTERROGATE | READ_CONTROL))
      << sddl;

  // Started without a tunnel description, the service gives up with its own code.
  EXPECT_EQ(serviceState(), 1);
  ASSERT_FALSE(startService());
  SERVICE_STATUS st{};
  for (int i = 0; i < 200; i++) {
    if (QueryServiceStatus(h.s, &st) && st.dwCurrentState == SERVICE_STOPPED) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(st.dwCurrentState, DWORD(SERVICE_STOPPED));
  EXPECT_EQ(st.dwWin32ExitCode, 1066u);
  EXPECT_EQ(st.dwServiceSpecificExitCode, 1u);
  EXPECT_EQ(serviceState(), 1);
  EXPECT_FALSE(stopService()) << "stopping a stopped service is no error";

  // This test program is the installed copy now, until one byte differs.
  EXPECT_FALSE(setupNeeded());
  auto copy = sys::readFile(installed);
  ASSERT_TRUE(copy);
  (*copy)[copy->size() / 2] ^= 1;
  ASSERT_FALSE(sys::writeFile(installed, *copy, 0755));
  EXPECT_TRUE(setupNeeded());
}

// An update over a running tunnel: the service reports stopped and its
// process lives on for a while with the installed program mapped. The
// set-up replaces that program only once the process has ended.
TEST_F(WinService, SetUpOverARunningServiceWaitsForItsProcessToEnd) {
  std::string sid = mySID();
  fs::path slow = sys::exePath()->parent_path() / L"testbin" / L"slowsvc.exe";
  ASSERT_TRUE(sys::exists(slow)) << "testbin is missing beside the test program";
  ASSERT_FALSE(sys::makeDirs(installed.parent_path(), 0755));
  ASSERT_TRUE(CopyFileW(slow.c_str(), installed.c_str(), FALSE)) << win::errorText(GetLastError());

  scm h;
  ASSERT_TRUE(h.m) << win::errorText(GetLastError());
  ASSERT_FALSE(h.s) << "a HeronVPNTunnel service is left over";
  std::wstring cmd = L"\"" + installed.native() + L"\" 0 300 2500";
  SC_HANDLE s = CreateServiceW(h.m, L"HeronVPNTunnel", L"Tarn Tunnel", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, cmd.c_str(), nullptr, nullptr, nullptr,
                               nullptr, nullptr);
  ASSERT_TRUE(s) << win::errorText(GetLastError());
  struct closer {
    SC_HANDLE s;
    ~closer() { CloseServiceHandle(s); }
  } c{s};
  ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << win::errorText(GetLastError());
  SERVICE_STATUS_PROCESS st{};
  DWORD n = 0;
  for (int i = 0; i < 200; i++) {
    if (QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &n) &&
        st.dwCurrentState == SERVICE_RUNNING)
      break;
    Sleep(25);
  }
  ASSERT_EQ(st.dwCurrentState, DWORD(SERVICE_RUNNING));
  HANDLE old = OpenProcess(SYNCHRONIZE, FALSE, st.dwProcessId);
  ASSERT_TRUE(old) << win::errorText(GetLastError());
  struct handleCloser {
    HANDLE h;
    ~handleCloser() { CloseHandle(h); }
  } oc{old};

  acceptDriverForTests(sha256("stand-in driver"));
  besideMe = sys::exePath()->parent_path() / L"wintun.dll";
  ASSERT_FALSE(sys::writeFile(besideMe, "stand-in driver", 0644));
  Error e = install(sid);
  bool gone = WaitForSingleObject(old, 0) == WAIT_OBJECT_0;
  ASSERT_FALSE(e) << e.msg;
  EXPECT_TRUE(gone) << "the program was replaced while the old service process still ran";
  EXPECT_EQ(fileHash(installed), fileHash(*sys::exePath()));
}

}  // namespace
}  // namespace heron
