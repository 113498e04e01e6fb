#include <windows.h>
#include <shlobj.h>

#include "platform/sys.h"
#include "platform/windows/wide.h"

namespace heron::sys {

using win::narrow;
using win::widen;

static std::string show(const fs::path& p) { return narrow(p.native()); }

static Error fail(const char* what, const fs::path& p, DWORD code = GetLastError()) {
  return Error(std::string(what) + " " + show(p) + ": " + win::errorText(code));
}

static std::wstring wenv(const wchar_t* name) {
  std::wstring v(64, L'\0');
  for (;;) {
    SetLastError(0);
    DWORD n = GetEnvironmentVariableW(name, v.data(), DWORD(v.size()));
    if (n == 0) return {};  // unset, or set to the empty string
    if (n < v.size()) {
      v.resize(n);
      return v;
    }
    v.resize(n);  // n counts the terminator when the buffer was too small
  }
}

std::string env(const char* name) { return narrow(wenv(widen(name).c_str())); }

// The variable when set, else the known folder (profiles that lack the
// variable still get the real location).
static fs::path baseFolder(const wchar_t* var, REFKNOWNFOLDERID id) {
  if (auto v = wenv(var); !v.empty()) return fs::path(v);
  PWSTR p = nullptr;
  fs::path out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &p)) && p) out = fs::path(std::wstring(p));
  CoTaskMemFree(p);
  return out;
}

fs::path localAppData() { return baseFolder(L"LOCALAPPDATA", FOLDERID_LocalAppData); }
fs::path programData() { return baseFolder(L"ProgramData", FOLDERID_ProgramData); }
fs::path programFiles() { return baseFolder(L"ProgramFiles", FOLDERID_ProgramFiles); }

fs::path tempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(DWORD(std::size(buf)), buf);
  if (n == 0 || n >= std::size(buf)) return fs::path(L"C:\\Windows\\Temp");
  std::wstring w(buf, n);
  // GetTempPathW ends with a separator; keep it only for a drive root.
  if (w.size() > 3 && (w.back() == L'\\' || w.back() == L'/')) w.pop_back();
  return fs::path(w);
}

std::optional<fs::path> exePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    if (buf.size() >= 32768) return std::nullopt;  // longer than any Windows path
    buf.resize(buf.size() * 2);
  }
}

std::string hostName() {
  DWORD n = 0;
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &n);
  if (n == 0) return {};
  std::wstring w(n, L'\0');
  if (!GetComputerNameExW(ComputerNameDnsHostname, w.data(), &n)) return {};
  w.resize(n);
  return narrow(w);
}

int64_t pid() { return int64_t(GetCurrentProcessId()); }

bool exists(const fs::path& p) { return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool tunnelDriverUsable() {
  auto exe = exePath();
  return exe && sys::exists(exe->parent_path() / L"wintun.dll");
}

// Modes have no Windows meaning: folders and files inherit the parent's ACL,
// and the shared folder gets its own ACL from the set-up.
Error makeDirs(const fs::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  DWORD a = GetFileAttributesW(dir.c_str());
  if (a != INVALID_FILE_ATTRIBUTES)
    return (a & FILE_ATTRIBUTE_DIRECTORY) ? Error{} : Error("mkdir " + show(dir) + ": not a directory");
  if (auto parent = dir.parent_path(); parent != dir && !parent.empty())
    if (auto e = makeDirs(parent, mode)) return e;
  if (!CreateDirectoryW(dir.c_str(), nullptr)) {
    DWORD code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS) return fail("mkdir", dir, code);
  }
  return {};
}

std::optional<std::string> readFile(const fs::path& p) {
  // Sharing delete lets a writer rename a new version over the file while we read.
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      CloseHandle(h);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  CloseHandle(h);
  return out;
}

Error writeFile(const fs::path& p, std::string_view data, unsigned) {
  HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail("open", p);
  size_t off = 0;
  while (off < data.size()) {
    DWORD chunk = DWORD(std::min<size_t>(data.size() - off, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, data.data() + off, chunk, &n, nullptr)) {
      Error e = fail("write", p);
      CloseHandle(h);
      return e;
    }
    off += n;
  }
  if (!CloseHandle(h)) return fail("close", p);
  return {};
}

Error writeFileAtomic(const fs::path& p, std::string_view data, unsigned mode, std::string_view suffix) {
  fs::path tmp = p;
  tmp += widen(suffix);
  if (auto e = writeFile(tmp, data, mode)) return e;
  // A reader that has the target open (the dashboard reading the heartbeat)
  // blocks the replace for a moment; readers hold files only briefly, so wait
  // for it rather than drop this version.
  for (int attempt = 0;; attempt++) {
    if (MoveFileExW(tmp.c_str(), p.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    DWORD code = GetLastError();
    if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) || attempt == 25) {
      DeleteFileW(tmp.c_str());
      return fail("rename", p, code);
    }
    Sleep(10);
  }
}

bool removeFile(const fs::path& p) { return DeleteFileW(p.c_str()) != 0; }

}  // namespace heron::sys
