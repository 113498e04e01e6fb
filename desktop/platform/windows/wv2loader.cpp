#include "platform/windows/wv2loader.h"

#include <cwchar>
#include <vector>

#include "platform/sys.h"
#include "platform/windows/wide.h"

namespace heron::win {

namespace {

// The installed runtime, as the loader names it to the engine library.
constexpr int kRuntimeInstalled = 0;

std::wstring exeFile() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::wstring folderOf(const std::wstring& file) {
  auto slash = file.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : file.substr(0, slash);
}

std::wstring wenv(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(name, v.data(), n);
  v.resize(n);
  return v;
}

std::optional<std::wstring> readRegistered(HKEY root, REGSAM view) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, kRuntimeClientState, 0, KEY_QUERY_VALUE | view, &k) != ERROR_SUCCESS) return std::nullopt;
  DWORD type = 0, size = 0;
  std::optional<std::wstring> out;
  if (RegQueryValueExW(k, L"EBWebView", nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ &&
      size >= sizeof(wchar_t) && size < 32768) {
    std::wstring v(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = DWORD(v.size() * sizeof(wchar_t));
    if (RegQueryValueExW(k, L"EBWebView", nullptr, &type, reinterpret_cast<BYTE*>(v.data()), &got) ==
            ERROR_SUCCESS &&
        type == REG_SZ) {
      v.resize(wcsnlen(v.c_str(), got / sizeof(wchar_t)));
      while (!v.empty() && (v.back() == L'\\' || v.back() == L'/')) v.pop_back();
      out = v;
    }
  }
  RegCloseKey(k);
  return out;
}

std::string versionText(const runtimeVersion& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." + std::to_string(v[3]);
}

bool isDirectory(const std::wstring& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Whether this user can keep the engine's data in folder (made when missing).
bool canWriteIn(const std::wstring& folder) {
  if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  if (!isDirectory(folder)) return false;
  std::wstring probe = folder + L"\\.heron-probe-" + std::to_wstring(GetCurrentProcessId());
  HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

// The loader's own default: "<program>.WebView2" beside the program.
std::wstring defaultDataFolder() {
  std::wstring exe = exeFile();
  return exe.empty() ? std::wstring() : exe + L".WebView2";
}

}  // namespace

std::optional<runtimeVersion> parseRuntimeVersion(const std::wstring& s) {
  runtimeVersion v{};
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != L'.') return std::nullopt;
      ++i;
    }
    size_t start = i;
    long n = 0;
    while (i < s.size() && s[i] >= L'0' && s[i] <= L'9' && i - start < 6) n = n * 10 + (s[i++] - L'0');
    if (i == start) return std::nullopt;
    v[size_t(part)] = int(n);
  }
  if (i != s.size()) return std::nullopt;
  return v;
}

bool plainAbsoluteFolder(const std::wstring& p) {
  if (p.size() < 4 || p.size() > 32000) return false;
  wchar_t d = p[0];
  if (!((d >= L'A' && d <= L'Z') || (d >= L'a' && d <= L'z')) || p[1] != L':' || p[2] != L'\\') return false;
  if (p.find(L'/') != std::wstring::npos || p.find(L"\\\\") != std::wstring::npos) return false;
  for (wchar_t c : p)
    if (c < 32 || c == L'"' || c == L'<' || c == L'>' || c == L'|' || c == L'?' || c == L'*') return false;
  if (p.find(L':', 2) != std::wstring::npos) return false;  // no streams
  // No "." or ".." component.
  size_t at = 3;
  while (at <= p.size()) {
    size_t end = p.find(L'\\', at);
    if (end == std::wstring::npos) end = p.size();
    std::wstring part = p.substr(at, end - at);
    if (part.empty() || part == L"." || part == L"..") return false;
    at = end + 1;
  }
  return true;
}

std::wstring loaderBesideExe() {
  std::wstring folder = folderOf(exeFile());
  return folder.empty() ? std::wstring() : folder + L"\\WebView2Loader.dll";
}

HRESULT webView2Engine::create(PCWSTR userDataFolder, wv2::EnvironmentCompletedHandler* done) const {
  if (loaderEntry) return loaderEntry(nullptr, userDataFolder, nullptr, done);
  if (!runtimeEntry) return E_UNEXPECTED;
  // What the loader would do: the variable first, then the caller's folder,
  // then its default beside the program.
  std::wstring data = wenv(L"WEBVIEW2_USER_DATA_FOLDER");
  if (data.empty() && userDataFolder) data = userDataFolder;
  if (data.empty()) data = defaultDataFolder();
  return runtimeEntry(TRUE, kRuntimeInstalled, data.empty() ? nullptr : data.c_str(), nullptr, done);
}

std::expected<webView2Engine, Error> findWebView2(const std::wstring& loaderPath) {
  webView2Engine e;
  if (!loaderPath.empty() && GetFileAttributesW(loaderPath.c_str()) != INVALID_FILE_ATTRIBUTES) {
    // The loader's own dependencies come from its folder and the system folder only.
    e.module = LoadLibraryExW(loaderPath.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!e.module) return std::unexpected(Error("WebView2Loader.dll can’t be loaded: " + errorText(GetLastError())));
    e.loaderEntry = reinterpret_cast<wv2::CreateEnvironmentFn>(
        reinterpret_cast<void*>(GetProcAddress(e.module, wv2::kCreateEnvironment)));
    if (!e.loaderEntry) return std::unexpected(Error("WebView2Loader.dll lacks its entry point"));
    e.from = loaderPath;
    return e;
  }
  // The per-machine registration first, then the user's own, as the loader does.
  std::string tooOld;
  bool registered = false;
  const std::pair<HKEY, REGSAM> places[] = {{HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY}, {HKEY_CURRENT_USER, 0}};
  for (auto [root, view] : places) {
    auto folder = readRegistered(root, view);
    if (!folder) continue;
    registered = true;
    if (!plainAbsoluteFolder(*folder)) continue;
    auto version = parseRuntimeVersion(folder->substr(folder->find_last_of(L'\\') + 1));
    if (!version) continue;
    if (*version < kMinRuntime) {
      tooOld = versionText(*version);
      continue;
    }
    std::wstring dll = *folder + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
    DWORD a = GetFileAttributesW(dll.c_str());
    if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_DIRECTORY)) continue;
    HMODULE m = LoadLibraryExW(dll.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!m) continue;
    auto entry = reinterpret_cast<RuntimeEntryFn>(reinterpret_cast<void*>(GetProcAddress(m, kRuntimeEntry)));
    if (!entry) {
      FreeLibrary(m);
      continue;
    }
    e.module = m;
    e.runtimeEntry = entry;
    e.from = dll;
    return e;
  }
  if (!tooOld.empty())
    return std::unexpected(Error("the WebView2 runtime " + tooOld + " is too old (this app needs " +
                                 versionText(kMinRuntime) + " or later)"));
  if (registered) return std::unexpected(Error("the WebView2 runtime’s registration doesn’t lead to its engine"));
  return std::unexpected(Error("the WebView2 runtime isn’t installed"));
}

std::wstring dashboardDataFolder() {
  std::wstring beside = defaultDataFolder();
  if (!beside.empty() && canWriteIn(beside)) return {};
  std::wstring local = sys::localAppData().wstring();
  if (local.empty()) return {};
  std::wstring mine = local + L"\\HeronVPN";
  CreateDirectoryW(mine.c_str(), nullptr);
  std::wstring folder = mine + L"\\webview";
  CreateDirectoryW(folder.c_str(), nullptr);
  return folder;
}

}  // namespace heron::win
