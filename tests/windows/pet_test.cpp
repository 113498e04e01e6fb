// The companion through the real HeronVPN.exe --pet, with the stand-in
// WebView2 loader beside it (run.sh puts both in bin\dash), read back through
// user32 from this process. Needs a display: run.sh runs it under Xvfb with
// the window tests.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "companion/place.h"
#include "core/account.h"
#include "core/state.h"
#include "platform/sys.h"
#include "platform/windows/wide.h"
#include "windows/child.h"

namespace heron {
namespace {

namespace fs = std::filesystem;

std::wstring binFolder() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::wstring p(buf, n);
  return p.substr(0, p.find_last_of(L"\\/") + 1);
}

// This process's environment with LOCALAPPDATA pointed at dir.
std::wstring envWithLocal(const fs::path& dir) {
  std::wstring block;
  wchar_t* env = GetEnvironmentStringsW();
  for (const wchar_t* p = env; *p; p += wcslen(p) + 1) {
    if (_wcsnicmp(p, L"LOCALAPPDATA=", 13) == 0) continue;
    block.append(p).push_back(L'\0');
  }
  FreeEnvironmentStringsW(env);
  block.append(L"LOCALAPPDATA=").append(dir.native()).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

HWND petWindow() { return FindWindowW(L"HeronVPNWindow", L"Pebble"); }

bool waitFor(const std::function<bool()>& pred, int ms) {
  for (ULONGLONG end = GetTickCount64() + ms; GetTickCount64() < end; Sleep(50))
    if (pred()) return true;
  return pred();
}

TEST(WebViewWindowPet, RoundTopmostToolWindowAtItsPlaceOneAtATimeAndGoneWhenSwitchedOff) {
  HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  if (!probe) GTEST_SKIP() << "no display for windows";
  DestroyWindow(probe);
  fs::path exe = binFolder() + L"dash\\HeronVPN.exe";
  if (!sys::exists(exe)) GTEST_SKIP() << "no companion beside a loader";

  // A profile of its own, signed in, with the companion switched on at (200, 150), 180 pixels.
  fs::path root = sys::tempDir() / (L"heron-pet-" + std::to_wstring(GetCurrentProcessId()));
  paths p = computePaths();
  p.local = root / L"HeronVPN";
  p.account = p.local / L"account.dat";
  p.pet = p.local / L"pet.json";
  p.petLog = p.local / L"pet.log";
  resetApp(p);
  ASSERT_FALSE(sys::makeDirs(p.local, 0700));
  {
    std::lock_guard l(A().mu);
    A().sv.Token = "tok-pet";
  }
  save();
  savePlace({200, 150, 180, true});
  std::wstring env = envWithLocal(root);
  // Any request it makes stays on this machine.
  SetEnvironmentVariableW(L"HERON_API", L"http://127.0.0.1:9");

  {
    test::child first("companion", exe, {L"--pet"}, env);
    ASSERT_TRUE(first.proc) << win::errorText(GetLastError());
    HWND h = nullptr;
    waitFor([&] { return (h = petWindow()) && IsWindowVisible(h); }, 30000);
    ASSERT_TRUE(h) << "no companion window; pet.log: " << sys::readFile(p.petLog).value_or("(none)");

    LONG_PTR style = GetWindowLongPtrW(h, GWL_STYLE), ex = GetWindowLongPtrW(h, GWL_EXSTYLE);
    EXPECT_EQ(style & (WS_POPUP | WS_VISIBLE), LONG_PTR(WS_POPUP | WS_VISIBLE));
    EXPECT_EQ(style & (WS_CAPTION | WS_THICKFRAME), 0) << "no caption, no border";
    EXPECT_TRUE(ex & WS_EX_TOOLWINDOW) << "no taskbar button";
    EXPECT_TRUE(ex & WS_EX_TOPMOST) << "above other windows";
    RECT r;
    ASSERT_TRUE(GetWindowRect(h, &r));
    EXPECT_EQ(r.left, 200);
    EXPECT_EQ(r.top, 150);
    EXPECT_EQ(r.right - r.left, 180);
    EXPECT_EQ(r.bottom - r.top, 180);
    HRGN rgn = CreateRectRgn(0, 0, 0, 0);
    EXPECT_NE(GetWindowRgn(h, rgn), ERROR) << "the window has no region";
    EXPECT_TRUE(PtInRegion(rgn, 90, 90)) << "the centre is inside";
    EXPECT_TRUE(PtInRegion(rgn, 1, 90)) << "the left edge is inside";
    EXPECT_FALSE(PtInRegion(rgn, 4, 4)) << "a corner is cut";
    EXPECT_FALSE(PtInRegion(rgn, 176, 176)) << "a corner is cut";
    DeleteObject(rgn);
    auto log = sys::readFile(p.petLog).value_or("");
    EXPECT_TRUE(log.ends_with(" on screen")) << log;

    // A second one ends by itself and leaves the first alone.
    test::child second("second companion", exe, {L"--pet"}, env);
    second.finish(20000);
    log = sys::readFile(p.petLog).value_or("");
    EXPECT_TRUE(log.ends_with(" another Pebble is already on screen")) << log;
    EXPECT_EQ(petWindow(), h);
    EXPECT_FALSE(first.ended());

    // Switching the companion off in pet.json closes it within about 2 seconds.
    savePlace({200, 150, 180, false});
    ULONGLONG off = GetTickCount64();
    EXPECT_TRUE(waitFor([&] { return first.ended(); }, 6000)) << "the companion stayed after the switch went off";
    EXPECT_LE(GetTickCount64() - off, 3500u);
    EXPECT_FALSE(petWindow());
    first.finish(1000);
    EXPECT_EQ(first.code, 0u);
    EXPECT_EQ(first.text.find("Unhandled"), std::string::npos) << first.text;
  }
  SetEnvironmentVariableW(L"HERON_API", nullptr);
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace heron
