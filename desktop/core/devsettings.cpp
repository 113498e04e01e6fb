#include "core/devsettings.h"

#if HERON_DEV
#include <cstdlib>
#ifdef _WIN32
#include <windows.h>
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

std::vector<std::string> serviceEnv() {
  std::vector<std::string> out;
#ifndef _WIN32
  // Only a value the service understands is passed on.
  if (wireguardGo()) out.push_back(std::string(kWgDevice) + "=wireguard-go");
#endif
  return out;
}

namespace {
std::string take(const char* name, const wchar_t* wname) {
  std::string t = sys::env(name);
#ifdef _WIN32
  _putenv_s(name, "");
  SetEnvironmentVariableW(wname, nullptr);
#else
  (void)wname;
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
