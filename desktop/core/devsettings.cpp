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
