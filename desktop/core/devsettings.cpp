#include "core/devsettings.h"

#if HERON_DEV
#include <cstdlib>
#include <cstring>
#include <cwchar>
#ifdef _WIN32
#include <windows.h>
#else
#include <string.h>
#include <unistd.h>
#endif

#include "platform/sys.h"

namespace heron::dev {

std::string api() { return sys::env("HERON_API"); }
std::string caFile() { return sys::env("HERON_CA"); }
std::string pageHost() { return sys::env("HERON_PAGE_HOST"); }

#ifndef _WIN32
namespace {
constexpr const char* kWgDevice = "HERON_WG_DEVICE";
}
bool wireguardGo() { return sys::env(kWgDevice) == "wireguard-go"; }
#endif

#ifdef _WIN32
namespace {
// What a development service on Windows may be given: the folders the
// dashboard was pointed at, and the stand-ins of the runs under Wine with
// their own settings.
constexpr const char* kServiceNames[] = {"ProgramData",        "ProgramFiles",        "HERON_IPHLPAPI_DLL",
                                         "HERON_FWPUCLNT_DLL", "HERON_FAKE_WINTUN",   "HERON_FAKE_IPHLPAPI",
                                         "HERON_FAKE_FWP_LOG"};
}  // namespace
#endif

std::vector<std::string> serviceEnv() {
  std::vector<std::string> out;
#ifndef _WIN32
  // Only a value the service understands is passed on.
  if (wireguardGo()) out.push_back(std::string(kWgDevice) + "=wireguard-go");
#else
  for (const char* name : kServiceNames)
    if (auto v = sys::env(name); !v.empty()) out.push_back(std::string(name) + "=" + v);
#endif
  return out;
}

#ifdef _WIN32
void takeServiceEnv() {
  // Windows sets these from the service's Environment value before the
  // process starts; Wine's service manager does not, so the service reads
  // the value (in its key, which only administrators may write) itself.
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\HeronVPNTunnel", 0, KEY_QUERY_VALUE,
                    &k) != ERROR_SUCCESS)
    return;
  DWORD type = 0, size = 0;
  std::wstring block;
  if (RegQueryValueExW(k, L"Environment", nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_MULTI_SZ &&
      size > 0 && size < 65536) {
    block.resize(size / sizeof(wchar_t) + 1);
    if (RegQueryValueExW(k, L"Environment", nullptr, &type, reinterpret_cast<BYTE*>(block.data()), &size) != ERROR_SUCCESS)
      block.clear();
  }
  RegCloseKey(k);
  for (size_t at = 0; at < block.size() && block[at];) {
    std::wstring entry(block.c_str() + at);
    at += entry.size() + 1;
    size_t eq = entry.find(L'=');
    if (eq == std::wstring::npos || eq == 0) continue;
    std::wstring name = entry.substr(0, eq);
    for (const char* allowed : kServiceNames)
      if (name == std::wstring(allowed, allowed + std::strlen(allowed)))
        SetEnvironmentVariableW(name.c_str(), entry.c_str() + eq + 1);
  }
}
#endif

namespace {
#ifdef _WIN32
// Each copy of the variable has its value overwritten where it lies before it
// is removed: a removal only lets the memory go. The C runtime keeps narrow
// and wide copies of its own; names compare without case, as Windows does.
void wipe(const char* name, const wchar_t* wname) {
  size_t n = std::strlen(name), wn = std::wcslen(wname);
  for (char** e = _environ; e && *e; e++)
    if (_strnicmp(*e, name, n) == 0 && (*e)[n] == '=') SecureZeroMemory(*e + n + 1, std::strlen(*e + n + 1));
  for (wchar_t** e = _wenviron; e && *e; e++)
    if (_wcsnicmp(*e, wname, wn) == 0 && (*e)[wn] == L'=')
      SecureZeroMemory(*e + wn + 1, std::wcslen(*e + wn + 1) * sizeof(wchar_t));
  // The process block: a value of the same length is written in place of
  // the old one, then removed. A block may carry a name twice.
  for (int i = 0; i < 8; i++) {
    SetLastError(0);
    DWORD len = GetEnvironmentVariableW(wname, nullptr, 0);
    if (len == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) break;
    if (len > 1) SetEnvironmentVariableW(wname, std::wstring(len - 1, L'0').c_str());
    SetEnvironmentVariableW(wname, nullptr);
  }
}
#else
// unsetenv only drops the pointer: an inherited value stays in the block
// the kernel shows as /proc/PID/environ, so it is zeroed where it lies.
void wipe(const char* name) {
  size_t n = std::strlen(name);
  for (char** e = environ; e && *e; e++)
    if (std::strncmp(*e, name, n) == 0 && (*e)[n] == '=') explicit_bzero(*e + n + 1, std::strlen(*e + n + 1));
}
#endif

// Called before any other thread reads the environment.
std::string take(const char* name, const wchar_t* wname) {
  std::string t = sys::env(name);
#ifdef _WIN32
  wipe(name, wname);
  _putenv_s(name, "");
#else
  (void)wname;
  wipe(name);
  unsetenv(name);
#endif
  return t;
}
}  // namespace

std::string takePageToken() { return take("HERON_PAGE_TOKEN", L"HERON_PAGE_TOKEN"); }
std::string petPageHost() { return sys::env("HERON_PET_PAGE_HOST"); }
std::string takePetPageToken() { return take("HERON_PET_PAGE_TOKEN", L"HERON_PET_PAGE_TOKEN"); }
std::string driverDigests() { return sys::env("HERON_DRIVER_SHA256"); }
#ifdef _WIN32
std::string iphlpapiDll() { return sys::env("HERON_IPHLPAPI_DLL"); }
std::string fwpuclntDll() { return sys::env("HERON_FWPUCLNT_DLL"); }
#endif

}  // namespace heron::dev
#endif
