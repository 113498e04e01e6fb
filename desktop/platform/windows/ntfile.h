#pragma once
// Opening a file by a bare name relative to a folder handle, through ntdll
// (always loaded; bound at run time, as the import library is not linked).
// Win32 has no relative open, and only a relative open cannot be redirected
// by a junction or mount point put in place of the folder's path.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/wide.h"

namespace heron::win {

inline constexpr NTSTATUS ntObjectNameNotFound = NTSTATUS(0xC0000034L);
inline constexpr NTSTATUS ntObjectPathNotFound = NTSTATUS(0xC000003AL);
inline constexpr NTSTATUS ntObjectNameCollision = NTSTATUS(0xC0000035L);
inline constexpr NTSTATUS ntFileIsADirectory = NTSTATUS(0xC00000BAL);
inline constexpr NTSTATUS ntNotADirectory = NTSTATUS(0xC0000103L);
inline constexpr NTSTATUS ntDeletePending = NTSTATUS(0xC0000056L);
inline constexpr NTSTATUS ntAccessDenied = NTSTATUS(0xC0000022L);
inline constexpr NTSTATUS ntSharingViolation = NTSTATUS(0xC0000043L);
inline constexpr NTSTATUS ntInvalidParameter = NTSTATUS(0xC000000DL);
inline constexpr ULONG ntFileRenameInformation = 10;

struct ntdllApi {
  using createFn = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER, ULONG,
                                    ULONG, ULONG, ULONG, PVOID, ULONG);
  using setInfoFn = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);
  using toDosFn = ULONG(NTAPI*)(NTSTATUS);
  createFn create = nullptr;
  setInfoFn setInfo = nullptr;
  toDosFn toDos = nullptr;
  // Wine resolves a bare rename target against the current directory rather
  // than the file's own folder; there the folder's path stands in.
  bool wine = false;
};

inline const ntdllApi& ntdll() {
  static const ntdllApi api = [] {
    ntdllApi a;
    if (HMODULE m = GetModuleHandleW(L"ntdll.dll")) {
      a.create = reinterpret_cast<ntdllApi::createFn>(reinterpret_cast<void*>(GetProcAddress(m, "NtCreateFile")));
      a.setInfo =
          reinterpret_cast<ntdllApi::setInfoFn>(reinterpret_cast<void*>(GetProcAddress(m, "NtSetInformationFile")));
      a.toDos = reinterpret_cast<ntdllApi::toDosFn>(reinterpret_cast<void*>(GetProcAddress(m, "RtlNtStatusToDosError")));
      a.wine = GetProcAddress(m, "wine_get_version") != nullptr;
    }
    return a;
  }();
  return api;
}

inline DWORD dosError(NTSTATUS st) {
  auto& a = ntdll();
  return a.toDos ? DWORD(a.toDos(st)) : DWORD(ERROR_GEN_FAILURE);
}

// A single name inside the folder: no separators, no stream, not . or ..
inline bool bareName(std::wstring_view n) {
  return !n.empty() && n != L"." && n != L".." && n.find_first_of(L"\\/:*?\"<>|") == std::wstring_view::npos &&
         n.find(L'\0') == std::wstring_view::npos;
}

// NtCreateFile of name relative to dir. created, when given, tells whether
// the file was made by this call.
inline NTSTATUS openRelative(HANDLE dir, std::wstring_view name, ACCESS_MASK access, ULONG share, ULONG disposition,
                             ULONG options, HANDLE& out, PSECURITY_DESCRIPTOR sd = nullptr, bool* created = nullptr) {
  out = INVALID_HANDLE_VALUE;
  auto& a = ntdll();
  if (!a.create) return NTSTATUS(0xC0000002L);  // not implemented
  if (!bareName(name) || name.size() > 32767) return ntInvalidParameter;
  UNICODE_STRING u;
  u.Buffer = const_cast<PWSTR>(name.data());
  u.Length = USHORT(name.size() * sizeof(wchar_t));
  u.MaximumLength = u.Length;
  OBJECT_ATTRIBUTES oa{};
  oa.Length = sizeof oa;
  oa.RootDirectory = dir;
  oa.ObjectName = &u;
  oa.Attributes = OBJ_CASE_INSENSITIVE;
  oa.SecurityDescriptor = sd;
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  NTSTATUS st = a.create(&h, access | SYNCHRONIZE, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                         options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (st < 0) return st;
  out = h;
  if (created) *created = io.Information == FILE_CREATED;
  return st;
}

// Deletes the file or folder the handle was opened on (the entry itself, a
// link or junction included, when it was opened as its reparse point).
inline bool deleteByHandle(HANDLE h) {
  FILE_DISPOSITION_INFO d{TRUE};
  return SetFileInformationByHandle(h, FileDispositionInfo, &d, sizeof d) != 0;
}

// Renames the open file to name inside its own folder, replacing an entry of
// that name (never what it links to). folderPath is used only under Wine.
inline DWORD renameWithin(HANDLE h, std::wstring_view name, const std::wstring& folderPath) {
  auto& a = ntdll();
  if (a.wine) {
    std::wstring full = folderPath + L"\\" + std::wstring(name);
    std::vector<BYTE> buf(offsetof(FILE_RENAME_INFO, FileName) + (full.size() + 1) * sizeof(wchar_t));
    auto* ri = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    ri->ReplaceIfExists = TRUE;
    ri->RootDirectory = nullptr;
    ri->FileNameLength = DWORD(full.size() * sizeof(wchar_t));
    std::copy(full.begin(), full.end(), ri->FileName);
    return SetFileInformationByHandle(h, FileRenameInfo, ri, DWORD(buf.size())) ? 0 : GetLastError();
  }
  if (!a.setInfo) return ERROR_PROC_NOT_FOUND;
  struct renameInfo {
    BOOLEAN ReplaceIfExists;
    HANDLE RootDirectory;
    ULONG FileNameLength;
    WCHAR FileName[1];
  };
  std::vector<BYTE> buf(offsetof(renameInfo, FileName) + (name.size() + 1) * sizeof(wchar_t));
  auto* ri = reinterpret_cast<renameInfo*>(buf.data());
  ri->ReplaceIfExists = TRUE;
  ri->RootDirectory = nullptr;  // with a bare name: the same folder
  ri->FileNameLength = ULONG(name.size() * sizeof(wchar_t));
  std::copy(name.begin(), name.end(), ri->FileName);
  IO_STATUS_BLOCK io{};
  NTSTATUS st = a.setInfo(h, &io, ri, ULONG(buf.size()), ntFileRenameInformation);
  return st < 0 ? dosError(st) : 0;
}

}  // namespace heron::win
