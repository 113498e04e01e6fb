#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include "core/devsettings.h"
#include "platform/sys.h"
#include "platform/windows/ntfile.h"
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

fs::path baseFolder(folderKind which, bool fromEnv) {
  // The names stay out of a release build: there nothing may reach them.
  static constexpr const wchar_t* vars[] = {
#if HERON_DEV
      L"LOCALAPPDATA", L"ProgramData", L"ProgramFiles"
#else
      nullptr, nullptr, nullptr
#endif
  };
  static const KNOWNFOLDERID* const ids[] = {&FOLDERID_LocalAppData, &FOLDERID_ProgramData, &FOLDERID_ProgramFiles};
  auto i = size_t(which);
  if (fromEnv && vars[i])
    if (auto v = wenv(vars[i]); !v.empty()) return fs::path(v);
  PWSTR p = nullptr;
  fs::path out;
  if (SUCCEEDED(SHGetKnownFolderPath(*ids[i], KF_FLAG_DEFAULT, nullptr, &p)) && p) out = fs::path(std::wstring(p));
  CoTaskMemFree(p);
  return out;
}

// Only a development build may be pointed elsewhere (tests do): the elevated
// set-up registers a system service at programFiles(), so in the release
// build no environment of the caller's may choose that folder.
fs::path localAppData() { return baseFolder(folderKind::localAppData, dev::kBuild); }
fs::path programData() { return baseFolder(folderKind::programData, dev::kBuild); }
fs::path programFiles() { return baseFolder(folderKind::programFiles, dev::kBuild); }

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

int64_t bootTime() {
  // The tick count goes on through sleep and hibernation, as the wall clock does.
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  uint64_t t = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  int64_t now = int64_t(t / 10000000ULL) - 11644473600LL;
  return now - int64_t(GetTickCount64() / 1000);
}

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
  // The name is this writer's own; whatever fails (a full disk, say), it goes.
  if (auto e = writeFile(tmp, data, mode)) {
    DeleteFileW(tmp.c_str());
    return e;
  }
  // A reader that has the target open (the dashboard reading the heartbeat)
  // blocks the replace for a moment; readers hold files only briefly, so wait
  // for it rather than drop this version.
  for (int attempt = 0;; attempt++) {
    if (MoveFileExW(tmp.c_str(), p.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    DWORD code = GetLastError();
    if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) || attempt == 25) {
      DeleteFileW(tmp.c_str());
      return fail("rename", p, code);
    }
    Sleep(10);
  }
}

bool removeFile(const fs::path& p) { return DeleteFileW(p.c_str()) != 0; }

namespace {

HANDLE handleOf(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

struct handleCloser {
  HANDLE h;
  ~handleCloser() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

Error ntFail(const char* what, const fs::path& p, NTSTATUS st) {
  return Error(std::string(what) + " " + show(p) + ": " + win::errorText(win::dosError(st)));
}

// The owner is the account, or the system or the administrators group.
bool ownedBy(HANDLE f, const std::string& owner) {
  PSID o = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(f, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &o, nullptr, nullptr, nullptr, &sd) !=
      ERROR_SUCCESS)
    return false;
  bool ok = false;
  if (o && IsValidSid(o)) {
    if (IsWellKnownSid(o, WinLocalSystemSid) || IsWellKnownSid(o, WinBuiltinAdministratorsSid)) {
      ok = true;
    } else if (owner.size() > 2 && (owner[0] == 'S' || owner[0] == 's') && owner[1] == '-') {
      PSID want = nullptr;
      if (ConvertStringSidToSidW(win::widen(owner).c_str(), &want)) {
        ok = EqualSid(o, want) != 0;
        LocalFree(want);
      }
    }
  }
  LocalFree(sd);
  return ok;
}

Error writeAll(HANDLE h, std::string_view data, const fs::path& shown) {
  size_t off = 0;
  while (off < data.size()) {
    DWORD chunk = DWORD(std::min<size_t>(data.size() - off, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, data.data() + off, chunk, &n, nullptr)) return fail("write", shown);
    off += n;
  }
  return {};
}

}  // namespace

std::expected<folder, Error> folder::open(const fs::path& dir, bool pinned) {
  // Pinned: no sharing for delete, so nobody can rename or delete the folder
  // while we hold it. Writers stay allowed: a rename into the folder opens it
  // for writing.
  DWORD share = pinned ? (FILE_SHARE_READ | FILE_SHARE_WRITE) : (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  HANDLE h = CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_TRAVERSE | FILE_READ_ATTRIBUTES |
                                          READ_CONTROL | SYNCHRONIZE,
                         share, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(fail("open", dir));
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!GetFileInformationByHandle(h, &fi) || !(fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    CloseHandle(h);
    return std::unexpected(Error("open " + show(dir) + ": a link or a file stands where the folder should be"));
  }
  return folder(reinterpret_cast<intptr_t>(h), dir, 0);
}

std::expected<folder, Error> folder::openWhole(const fs::path& dir, bool create) {
  if (!dir.is_absolute() || !dir.has_root_directory())
    return std::unexpected(Error("open " + show(dir) + ": not a full path"));
  // The drive's root, then one folder at a time relative to the last, each
  // opened as itself: a junction or link on the way is seen, not followed.
  HANDLE cur = CreateFileW(dir.root_path().c_str(), FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (cur == INVALID_HANDLE_VALUE) return std::unexpected(fail("open", dir.root_path()));
  std::vector<std::wstring> parts;
  for (const auto& part : dir.relative_path()) {
    std::wstring n = part.native();
    if (n.empty() || n == L".") continue;
    if (n == L"..") {
      CloseHandle(cur);
      return std::unexpected(Error("open " + show(dir) + ": the path climbs back with \"..\""));
    }
    parts.push_back(std::move(n));
  }
  for (size_t i = 0; i < parts.size(); i++) {
    const bool last = i + 1 == parts.size();
    ACCESS_MASK access = last ? (FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL)
                              : (FILE_TRAVERSE | FILE_READ_ATTRIBUTES);
    HANDLE next;
    NTSTATUS st = win::openRelative(cur, parts[i], access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    create ? FILE_OPEN_IF : FILE_OPEN, FILE_DIRECTORY_FILE, next);
    CloseHandle(cur);
    if (st < 0) return std::unexpected(ntFail("open", dir, st));
    cur = next;
    BY_HANDLE_FILE_INFORMATION fi{};
    if (!GetFileInformationByHandle(cur, &fi) || !(fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      CloseHandle(cur);
      return std::unexpected(
          Error("open " + show(dir) + ": " + narrow(parts[i]) + " on the way is a link or a file, not a folder"));
    }
  }
  if (parts.empty()) {
    CloseHandle(cur);
    return std::unexpected(Error("open " + show(dir) + ": a drive's root is no folder to work in"));
  }
  return folder(reinterpret_cast<intptr_t>(cur), dir, 0);
}

folder::folder(folder&& o) noexcept : h_(o.h_), path_(std::move(o.path_)), group_(o.group_) { o.h_ = -1; }

folder& folder::operator=(folder&& o) noexcept {
  if (this != &o) {
    if (h_ != -1) CloseHandle(handleOf(h_));
    h_ = o.h_;
    path_ = std::move(o.path_);
    group_ = o.group_;
    o.h_ = -1;
  }
  return *this;
}

folder::~folder() {
  if (h_ != -1) CloseHandle(handleOf(h_));
}

std::expected<std::string, folder::refusal> folder::take(std::string_view name, const std::string& owner,
                                                         size_t limit) {
  auto refuse = [](refused why, std::string detail = {}) { return std::unexpected(refusal{why, std::move(detail)}); };
  std::wstring n = widen(name);
  // A scanner that has the new file open without sharing, or a part of it
  // locked (an antivirus), lets go within moments: wait for it, about a
  // second in all, rather than refuse.
  int waits = 0;
  auto heldBriefly = [&waits](DWORD code) {
    if ((code != ERROR_SHARING_VIOLATION && code != ERROR_LOCK_VIOLATION) || waits == 10) return false;
    waits++;
    Sleep(100);
    return true;
  };
  HANDLE f;
  NTSTATUS st;
  do {
    // No sharing for writers or deleters: the file stays as checked until it is gone.
    st = win::openRelative(handleOf(h_), n, FILE_READ_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL | DELETE,
                           FILE_SHARE_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE, f);
  } while (st < 0 && heldBriefly(win::dosError(st)));
  if (st < 0) {
    if (st == win::ntObjectNameNotFound || st == win::ntObjectPathNotFound || st == win::ntDeletePending)
      return refuse(refused::missing);
    if (st == win::ntFileIsADirectory) return refuse(refused::notPlain);
    return refuse(refused::unreadable, win::errorText(win::dosError(st)));
  }
  handleCloser c{f};
  // A pipe, a device or a reparse point (opened as itself) is not a file to read.
  if (GetFileType(f) != FILE_TYPE_DISK) return refuse(refused::notPlain);
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!GetFileInformationByHandle(f, &fi) ||
      (fi.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)))
    return refuse(refused::notPlain);
  if (fi.nNumberOfLinks != 1) return refuse(refused::linked);
  if (!ownedBy(f, owner)) return refuse(refused::foreign);
  uint64_t size = (uint64_t(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow;
  // The owner's own file, refused for its size, may still hold what it was
  // meant to carry (a key): it is not left lying in the folder.
  if (size > limit) {
    win::deleteByHandle(f);
    return refuse(refused::tooLarge);
  }

  std::string out;
  char buf[8192];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(f, buf, sizeof buf, &got, nullptr)) {
      DWORD code = GetLastError();
      if (heldBriefly(code)) continue;
      return refuse(refused::unreadable, win::errorText(code));
    }
    if (got == 0) break;
    out.append(buf, got);
    if (out.size() > limit) {
      win::deleteByHandle(f);
      return refuse(refused::tooLarge);
    }
  }
  win::deleteByHandle(f);
  return out;
}

std::optional<std::string> folder::read(std::string_view name, size_t limit, writer) {
  HANDLE f;
  // Shared for every use: a writer may rename a new version over it meanwhile.
  if (win::openRelative(handleOf(h_), widen(name), FILE_READ_DATA | FILE_READ_ATTRIBUTES,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, FILE_NON_DIRECTORY_FILE,
                        f) < 0)
    return std::nullopt;
  handleCloser c{f};
  // A pipe, a device or a reparse point (opened as itself) is not a file to read.
  if (GetFileType(f) != FILE_TYPE_DISK) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!GetFileInformationByHandle(f, &fi) ||
      (fi.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)))
    return std::nullopt;
  if (((uint64_t(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow) > limit) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(f, buf, sizeof buf, &got, nullptr)) return std::nullopt;
    if (got == 0) break;
    out.append(buf, got);
    if (out.size() > limit) return std::nullopt;
  }
  return out;
}

bool folder::remove(std::string_view name) {
  HANDLE f;
  if (win::openRelative(handleOf(h_), widen(name), DELETE | FILE_READ_ATTRIBUTES,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, FILE_NON_DIRECTORY_FILE,
                        f) < 0)
    return false;
  handleCloser c{f};
  return win::deleteByHandle(f);
}

bool folder::has(std::string_view name) {
  HANDLE f;
  NTSTATUS st = win::openRelative(handleOf(h_), widen(name), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                  FILE_NON_DIRECTORY_FILE, f);
  if (st >= 0) {
    CloseHandle(f);
    return true;
  }
  // Held or guarded by someone else, but there.
  return st == win::ntSharingViolation || st == win::ntAccessDenied;
}

Error folder::create(std::string_view name, std::string_view data, unsigned) {
  std::wstring n = widen(name);
  fs::path shown = path_ / n;
  HANDLE f;
  NTSTATUS st = win::openRelative(handleOf(h_), n, FILE_WRITE_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ,
                                  FILE_CREATE, FILE_NON_DIRECTORY_FILE, f);
  if (st < 0) return ntFail("open", shown, st);
  Error e = writeAll(f, data, shown);
  if (!CloseHandle(f) && !e) e = fail("close", shown);
  return e;
}

Error folder::replace(std::string_view name, std::string_view data, std::string_view suffix, unsigned) {
  std::wstring n = widen(name), tmp = n + widen(suffix);
  fs::path shown = path_ / tmp;
  // A leftover of any kind goes (a link as itself); then only a fresh file will do.
  remove(win::narrow(tmp));
  HANDLE f;
  NTSTATUS st = win::openRelative(handleOf(h_), tmp, FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | DELETE, FILE_SHARE_READ,
                                  FILE_CREATE, FILE_NON_DIRECTORY_FILE, f);
  if (st < 0) return ntFail("open", shown, st);
  handleCloser c{f};
  if (auto e = writeAll(f, data, shown)) {
    win::deleteByHandle(f);
    return e;
  }
  // A reader that has the target open (the dashboard reading the heartbeat)
  // blocks the replace for a moment; readers hold files only briefly, so wait
  // for it rather than drop this version.
  for (int attempt = 0;; attempt++) {
    DWORD code = win::renameWithin(f, n, path_.native());
    if (code == 0) return {};
    if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) || attempt == 25) {
      win::deleteByHandle(f);
      return fail("rename", path_ / n, code);
    }
    Sleep(10);
  }
}

}  // namespace heron::sys
