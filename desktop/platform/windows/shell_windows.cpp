#include "platform/shell.h"

#include "platform/sys.h"
#include "platform/windows/wide.h"

namespace heron::shell {

namespace {
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValue = L"HeronVPN";
}  // namespace

Error setStartEntry(const std::optional<fs::path>& exe) {
  HKEY key;
  LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key);
  if (rc != ERROR_SUCCESS) return Error("opening the Run key: " + win::errorText(DWORD(rc)));
  if (exe) {
    std::wstring v = L"\"" + exe->wstring() + L"\"";
    rc = RegSetValueExW(key, kValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                        DWORD((v.size() + 1) * sizeof(wchar_t)));
  } else {
    rc = RegDeleteValueW(key, kValue);
    if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
  }
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? Error{} : Error("the start-up entry: " + win::errorText(DWORD(rc)));
}

std::optional<std::string> startEntry() {
  wchar_t buf[4096];
  DWORD size = sizeof buf - sizeof(wchar_t), type = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, kValue, RRF_RT_REG_SZ, &type, buf, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return win::narrow(std::wstring(buf, size / sizeof(wchar_t)).c_str());
}

bool openAddress(const std::string& address) {
  // rundll32 lives in the system folder; taking it from there keeps a
  // rundll32.exe planted in the current folder from being run instead.
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  return sys::startDetached(fs::path(dir) / L"rundll32.exe", {"url.dll,FileProtocolHandler", address});
}

}  // namespace heron::shell
