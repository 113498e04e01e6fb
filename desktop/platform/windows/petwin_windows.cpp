#include "platform/petwin.h"

#include <windows.h>

namespace heron::petwin {

bool takeGuard() {
  // Never closed: held until the process ends.
  HANDLE m = CreateMutexW(nullptr, FALSE, L"Local\\HeronVPNPet");
  return !(m && GetLastError() == ERROR_ALREADY_EXISTS);
}

void useBrowserData(const std::filesystem::path& dir) {
  SetEnvironmentVariableW(L"WEBVIEW2_USER_DATA_FOLDER", dir.c_str());
}

void layout(void* native, int x, int y, int size) {
  HWND h = static_cast<HWND>(native);
  if (!h) return;
  SetWindowLongPtrW(h, GWL_STYLE, LONG_PTR(WS_POPUP | WS_VISIBLE));
  SetWindowLongPtrW(h, GWL_EXSTYLE, GetWindowLongPtrW(h, GWL_EXSTYLE) | WS_EX_TOOLWINDOW | WS_EX_TOPMOST);
  SetWindowPos(h, HWND_TOPMOST, x, y, size, size, SWP_FRAMECHANGED | SWP_SHOWWINDOW);
  // The system owns the region once it is set.
  if (HRGN r = CreateEllipticRgn(0, 0, size + 1, size + 1); r && !SetWindowRgn(h, r, TRUE)) DeleteObject(r);
}

void move(void* native, std::function<void(int x, int y)> done) {
  HWND h = static_cast<HWND>(native);
  if (!h) return;
  ReleaseCapture();
  // The system's own move loop; it returns once the button is released.
  SendMessageW(h, WM_NCLBUTTONDOWN, HTCAPTION, 0);
  RECT r;
  if (IsWindow(h) && GetWindowRect(h, &r) && done) done(r.left, r.top);
}

}  // namespace heron::petwin
