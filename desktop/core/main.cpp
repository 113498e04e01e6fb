#include <string>
#include <vector>

#include "core/devsettings.h"
#include "core/roles.h"
#include "core/state.h"
#include "platform/serviceproc.h"
#include "platform/sys.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/windows/sysdll.h"

// Runs before every other initialiser, whatever the role: from here on no
// DLL is taken from the program's folder or the current folder.
[[gnu::constructor(101)]] static void dllsFromSystemFolderOnly() { heron::win::searchSystemFolderOnly(); }

std::string narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? size_t(n - 1) : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.push_back(narrow(argv[i]));
#else
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
#endif
  heron::role r = heron::pickRole(args);
  // Before anything else, so nothing runs in the folder it was started from.
  if (r == heron::role::service) heron::prepareServiceProcess();
  try {
#ifdef _WIN32
    // Before the paths: they may come from these in a development build.
    if (r == heron::role::service) heron::dev::takeServiceEnv();
#endif
    heron::A();  // paths and tables exist before any role starts
    return heron::runRole(r, args);
  } catch (...) {
    // Other threads may still use the state: no static teardown under them.
    heron::sys::endProcess(1);
  }
}
