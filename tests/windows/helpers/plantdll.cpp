// A stand-in for a DLL someone planted beside a program: whoever loads it,
// under whatever name, leaves NAME.loaded beside it holding the loading
// program's path. It exports nothing, so a program that imports from it
// fails to start, but only after the marker is written.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t path[MAX_PATH + 8];
  DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return TRUE;
  lstrcatW(path, L".loaded");
  wchar_t by[MAX_PATH];
  DWORD m = GetModuleFileNameW(nullptr, by, MAX_PATH);
  HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    DWORD wrote = 0;
    WriteFile(h, by, m * sizeof(wchar_t), &wrote, nullptr);
    CloseHandle(h);
  }
  return TRUE;
}
