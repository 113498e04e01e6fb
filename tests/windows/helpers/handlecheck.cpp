// Prints, for each handle value given in hex, "VALUE open" or "VALUE closed":
// whether this process holds that handle, that is, whether it was inherited.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; i++) {
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(wcstoull(argv[i], nullptr, 16)));
    DWORD flags = 0;
    std::printf("%ls %s\n", argv[i], GetHandleInformation(h, &flags) ? "open" : "closed");
  }
  std::fflush(stdout);
  return 0;
}
