// Imports crypt32.dll the ordinary way, so a test can show that Windows (or
// Wine told to prefer native DLLs) takes a crypt32.dll planted beside a
// program. Prints "started" once it runs.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>

int main(int argc, char**) {
  // Never true; the reference keeps the import.
  if (argc > 99) CryptProtectData(nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
  std::puts("started");
  return 0;
}
