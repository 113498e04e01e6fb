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

std::string takePageToken() {
  std::string t = sys::env("HERON_PAGE_TOKEN");
#ifdef _WIN32
  _putenv_s("HERON_PAGE_TOKEN", "");
  SetEnvironmentVariableW(L"HERON_PAGE_TOKEN", nullptr);
#else
  unsetenv("HERON_PAGE_TOKEN");
#endif
  return t;
}

}  // namespace heron::dev
#endif
