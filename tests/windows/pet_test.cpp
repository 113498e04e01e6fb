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

// Writes the screen's rectangle r as a 24-bit BMP (for a person to look at).
void shoot(const RECT& r, const fs::path& file) {
  int w = r.right - r.left, h = r.bottom - r.top;
  HDC screen = GetDC(nullptr), mem = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader = {sizeof(BITMAPINFOHEADER), w, h, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(mem, bmp);
  BitBlt(mem, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
  GdiFlush();
  DWORD row = DWORD((w * 3 + 3) & ~3), size = row * DWORD(h);
  BITMAPFILEHEADER fh{0x4D42, DWORD(sizeof fh + sizeof(BITMAPINFOHEADER) + size), 0, 0,
                      DWORD(sizeof fh + sizeof(BITMAPINFOHEADER))};
  std::string data(reinterpret_cast<char*>(&fh), sizeof fh);
  data.append(reinterpret_cast<char*>(&bi.bmiHeader), sizeof(BITMAPINFOHEADER));
  data.append(static_cast<char*>(bits), size);
  (void)sys::writeFile(file, data, 0644);
  SelectObject(mem, old);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
}

// A plain blue window for the companion to float above.
HWND blueWindow() {
  static ATOM cls = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hbrBackground = CreateSolidBrush(RGB(32, 80, 192));
    wc.lpszClassName = L"HeronPetBelow";
    return RegisterClassW(&wc);
  }();
  HWND h = CreateWindowExW(0, L"HeronPetBelow", L"below", WS_POPUP | WS_VISIBLE, 120, 80, 340, 280, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
  UpdateWindow(h);
  return h;
}

void pump(int ms) {
  for (ULONGLONG end = GetTickCount64() + ms; GetTickCount64() < end; Sleep(20)) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
  }
}

HWND petWindow() { return FindWindowW(L"HeronVPNWindow", L"Pebble"); }

bool waitFor(const std::function<bool()>& pred, int ms) {
  for (ULONGLONG end = GetTickCount64() + ms; GetTickCount64() < end;) {
    if (pred()) return true;
    pump(50);
  }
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

  HWND below = blueWindow();
  {
    test::child first("companion", exe, {L"--pet"}, env);
    ASSERT_TRUE(first.proc) << win::errorText(GetLastError());
    HWND h = nullptr;
    // The style that makes it visible comes first; shaped means the region is set.
    auto shaped = [&] {
      HRGN probe = CreateRectRgn(0, 0, 0, 0);
      bool has = GetWindowRgn(h, probe) != ERROR;
      DeleteObject(probe);
      return has;
    };
    waitFor([&] { return (h = petWindow()) && IsWindowVisible(h) && shaped(); }, 30000);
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
    if (auto dir = sys::env("HERON_SHOTS"); !dir.empty()) {
      pump(500);
      shoot(RECT{100, 60, 480, 380}, fs::path(win::widen(dir)) / L"wine-pet.bmp");
    }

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
    EXPECT_TRUE(waitFor([&] { return !petWindow(); }, 6000)) << "the companion stayed after the switch went off";
    // The watcher looks every 2 seconds; a look (a sealed file opened) and the
    // window's end take up to a second more under Wine on these machines.
    EXPECT_LE(GetTickCount64() - off, 4000u) << "gone within about 2 seconds";
    EXPECT_TRUE(waitFor([&] { return first.ended(); }, 10000)) << "the companion's process outlived its window";
    first.finish(1000);
    EXPECT_EQ(first.code, 0u);
    EXPECT_EQ(first.text.find("Unhandled"), std::string::npos) << first.text;
  }
  SetEnvironmentVariableW(L"HERON_API", nullptr);
  DestroyWindow(below);
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace heron

namespace heron {
namespace {

// "Open Tarn" starts the dashboard as the companion starts programs: hidden
// start-up, no console window. The dashboard must still show itself.
TEST(WebViewWindowPet, DashboardStartedTheCompanionsWayStillShows) {
  HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  if (!probe) GTEST_SKIP() << "no display for windows";
  DestroyWindow(probe);
  fs::path exe = binFolder() + L"dash\\HeronVPN.exe";
  if (!sys::exists(exe)) GTEST_SKIP() << "no dashboard beside a loader";
  SetEnvironmentVariableW(L"HERON_API", L"http://127.0.0.1:9");
  ASSERT_TRUE(sys::startDetached(exe, {}));
  SetEnvironmentVariableW(L"HERON_API", nullptr);
  HWND h = nullptr;
  waitFor([&] { return (h = FindWindowW(L"HeronVPNWindow", L"Tarn")) && IsWindowVisible(h); }, 30000);
  ASSERT_TRUE(h) << "no dashboard window";
  EXPECT_TRUE(IsWindowVisible(h)) << "the hidden start-up hid the dashboard";
  EXPECT_TRUE(IsZoomed(h));
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  HANDLE proc = OpenProcess(SYNCHRONIZE, FALSE, pid);
  PostMessageW(h, WM_CLOSE, 0, 0);
  if (proc) {
    EXPECT_EQ(WaitForSingleObject(proc, 15000), WAIT_OBJECT_0) << "the dashboard kept running after its window closed";
    CloseHandle(proc);
  }
}

}  // namespace
}  // namespace heron
