/*
 * Checks, in this process, that prepareServiceProcess moves to the system folder, sets the
 * crash-box error flags and installs its own crash filter, then puts each process-wide setting
 * back.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cwctype>
#include <string>

#include "platform/serviceproc.h"

namespace heron {
namespace {

std::wstring folderNow() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetCurrentDirectoryW(MAX_PATH, buf);
  // A result of MAX_PATH or more means the buffer was too small, so the folder reads as empty.
  std::wstring s(buf, n < MAX_PATH ? n : 0);
  for (auto& c : s) c = wchar_t(std::towlower(c));
  while (!s.empty() && s.back() == L'\\') s.pop_back();
  return s;
}

// Run in this process and put back afterwards: the folder, the error mode and
// the crash filter are all the process's.
TEST(WinServiceProcess, LeavesItsFolderAndShowsNoCrashBox) {
  wchar_t before[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, before), 0u);
  const UINT mode = GetErrorMode();
  // Reading the filter requires setting one; the saved filter goes straight back.
  LPTOP_LEVEL_EXCEPTION_FILTER filter = SetUnhandledExceptionFilter(nullptr);
  SetUnhandledExceptionFilter(filter);

  wchar_t sys[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(sys, MAX_PATH), 0u);
  std::wstring want = sys;
  for (auto& c : want) c = wchar_t(std::towlower(c));
  ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\"));
  ASSERT_NE(folderNow(), want);
  prepareServiceProcess();
  EXPECT_EQ(folderNow(), want);
  const UINT got = GetErrorMode();
  EXPECT_TRUE(got & SEM_NOGPFAULTERRORBOX);
  EXPECT_TRUE(got & SEM_FAILCRITICALERRORS);
  // Putting the saved filter back returns the one prepareServiceProcess installed.
  LPTOP_LEVEL_EXCEPTION_FILTER ours = SetUnhandledExceptionFilter(filter);
  EXPECT_NE(ours, nullptr);
  EXPECT_NE(ours, filter);

  SetCurrentDirectoryW(before);
  SetErrorMode(mode);
}

}  // namespace
}  // namespace heron
