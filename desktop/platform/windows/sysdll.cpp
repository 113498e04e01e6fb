#include "platform/windows/sysdll.h"

#include <cstring>

#include "core/devsettings.h"
#include "platform/windows/wide.h"

namespace heron::win {

void searchSystemFolderOnly() {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  SetDllDirectoryW(L"");
}

HMODULE systemDll(const wchar_t* name) {
  // Never a bare LoadLibrary: the flag holds even where the process-wide
  // setting above has not been made (the test program).
  return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

std::string unavailable(const char* function) {
  return std::string(function) + " isn\u2019t available on this system";
}

namespace {

std::string bindModule(HMODULE m, std::initializer_list<procSlot> slots, std::string missing) {
  for (auto& s : slots) {
    FARPROC p = m ? GetProcAddress(m, s.name) : nullptr;
    std::memcpy(s.at, &p, sizeof p);
    if (!p && missing.empty()) missing = unavailable(s.name);
  }
  return missing;
}

#if HERON_DEV
// A development build's stand-in for a system DLL, by full path only; null
// (with why, in missing) when it does not load.
HMODULE standIn(const std::string& path, std::string& missing) {
  std::wstring w = widen(path);
  HMODULE m = nullptr;
  if (w.size() > 2 && w[1] == L':' && (w[2] == L'\\' || w[2] == L'/'))
    m = LoadLibraryExW(w.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  else
    SetLastError(ERROR_BAD_PATHNAME);
  if (!m) missing = path + " couldn\u2019t be loaded: " + errorText(GetLastError());
  return m;
}
#endif

}  // namespace

std::string bindSystem(const wchar_t* dll, std::initializer_list<procSlot> slots) {
  HMODULE m = systemDll(dll);
  std::string missing;
  if (!m) missing = narrow(dll) + " couldn\u2019t be loaded from the system folder: " + errorText(GetLastError());
  return bindModule(m, slots, std::move(missing));
}

#define HERON_LATE_SLOT(fn) procSlot{#fn, &t.fn},

const winhttpFns& winhttp() {
  static const winhttpFns fns = [] {
    // WinHTTP loads crypt32.dll later by name (delay-loaded; Wine's search
    // for it then starts in the program's folder): loaded from the system
    // folder first, that later load finds it loaded.
    systemDll(L"crypt32.dll");
    winhttpFns t;
    t.missing = bindSystem(L"winhttp.dll", {HERON_WINHTTP_FNS(HERON_LATE_SLOT)});
    return t;
  }();
  return fns;
}

const crypt32Fns& crypt32() {
  static const crypt32Fns fns = [] {
    crypt32Fns t;
    t.missing = bindSystem(L"crypt32.dll", {HERON_CRYPT32_FNS(HERON_LATE_SLOT)});
    return t;
  }();
  return fns;
}

const iphlpapiFns& iphlpapi() {
  static const iphlpapiFns fns = [] {
    iphlpapiFns t;
#if HERON_DEV
    if (std::string path = dev::iphlpapiDll(); !path.empty()) {
      HMODULE m = standIn(path, t.missing);
      t.missing = bindModule(m, {HERON_IPHLPAPI_FNS(HERON_LATE_SLOT)}, t.missing);
      bindModule(m, {HERON_IPHLPAPI_OPTIONAL(HERON_LATE_SLOT) HERON_LATE_SLOT(SetInterfaceDnsSettings)}, {});
      return t;
    }
#endif
    t.missing = bindSystem(L"iphlpapi.dll", {HERON_IPHLPAPI_FNS(HERON_LATE_SLOT)});
    bindSystem(L"iphlpapi.dll", {HERON_IPHLPAPI_OPTIONAL(HERON_LATE_SLOT) HERON_LATE_SLOT(SetInterfaceDnsSettings)});
    return t;
  }();
  return fns;
}

const fwpuclntFns& fwpuclnt() {
  static const fwpuclntFns fns = [] {
    fwpuclntFns t;
#if HERON_DEV
    if (std::string path = dev::fwpuclntDll(); !path.empty()) {
      HMODULE m = standIn(path, t.missing);
      t.missing = bindModule(m, {HERON_FWPUCLNT_FNS(HERON_LATE_SLOT)}, t.missing);
      return t;
    }
#endif
    t.missing = bindSystem(L"fwpuclnt.dll", {HERON_FWPUCLNT_FNS(HERON_LATE_SLOT)});
    HMODULE nt = GetModuleHandleW(L"ntdll.dll");
    if (nt && GetProcAddress(nt, "wine_get_version")) {
      // Wine 8 refuses to open the engine, and these are stubs that raise an
      // exception when called: absent, so nothing reaches them.
      std::string wineMissing;
      auto stub = [&](auto& fn, const char* name) {
        fn = nullptr;
        if (wineMissing.empty()) wineMissing = unavailable(name);
      };
      stub(t.FwpmTransactionBegin0, "FwpmTransactionBegin0");
      stub(t.FwpmTransactionCommit0, "FwpmTransactionCommit0");
      stub(t.FwpmTransactionAbort0, "FwpmTransactionAbort0");
      stub(t.FwpmProviderAdd0, "FwpmProviderAdd0");
      stub(t.FwpmFilterDeleteById0, "FwpmFilterDeleteById0");
      stub(t.FwpmGetAppIdFromFileName0, "FwpmGetAppIdFromFileName0");
      if (t.missing.empty()) t.missing = wineMissing;
    }
    return t;
  }();
  return fns;
}

const dpiFns& dpi() {
  static const dpiFns fns = [] {
    dpiFns t;
    t.missing = bindSystem(L"user32.dll", {HERON_LATE_SLOT(GetDpiForWindow) HERON_LATE_SLOT(AdjustWindowRectExForDpi)});
    return t;
  }();
  return fns;
}

}  // namespace heron::win
