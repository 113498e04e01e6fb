// Reads the resources of the real HeronVPN.exe back through the Windows API.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/sys.h"
#include "platform/windows/wide.h"

namespace heron {
namespace {

// Empty when HERON_EXE is unset or empty; both tests assert on that first and fail with a hint
// instead of passing an empty path to the API.
std::wstring testedExe() { return win::widen(sys::env("HERON_EXE")); }

TEST(Resources, VersionBlock) {
  auto exe = testedExe();
  ASSERT_FALSE(exe.empty()) << "set HERON_EXE to the path of HeronVPN.exe";
  DWORD ignored = 0;
  // This first call only sizes the version block; the handle it reports through ignored is unused.
  DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_GT(size, 0u) << win::errorText(GetLastError());
  // The string is a raw byte buffer of exactly the reported size. VerQueryValueW hands out
  // pointers into it, so it must outlive every lookup below.
  std::string block(size, '\0');
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  // The root query "\\" yields the fixed-size block; fixed points into block, so it is read only
  // while block lives.
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  // MAKELONG puts its second argument in the high word, so MAKELONG(8, 2) is 0x00020008: major 2,
  // minor 8. The zero low doubleword adds .0.0, matching the "2.8.0" strings below.
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(8, 2));
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);
  EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(8, 2));
  EXPECT_EQ(fixed->dwProductVersionLS, 0u);

  struct {
    const wchar_t* key;
    const char* want;
  } strings[] = {
      {L"FileVersion", "2.8.0"},   {L"ProductVersion", "2.8.0"},          {L"CompanyName", "Tarn"},
      {L"FileDescription", "Tarn"}, {L"ProductName", "Tarn"}, {L"OriginalFilename", "HeronVPN.exe"},
  };
  for (auto& s : strings) {
    wchar_t* value = nullptr;
    // Every key is looked up under one language and code-page table, so a string missing from that
    // table fails the ASSERT and ends the test.
    std::wstring q = std::wstring(L"\\StringFileInfo\\040904B0\\") + s.key;
    ASSERT_TRUE(VerQueryValueW(block.data(), q.c_str(), reinterpret_cast<void**>(&value), &len))
        << win::narrow(s.key);
    EXPECT_EQ(win::narrow(value), s.want) << win::narrow(s.key);
  }
}

TEST(Resources, ManifestAndIcon) {
  auto exe = testedExe();
  ASSERT_FALSE(exe.empty()) << "set HERON_EXE to the path of HeronVPN.exe";
  // Loaded as data and image resources only, so none of the program's code runs; the handle is
  // used for resource lookups and freed at the end.
  HMODULE m = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(m, nullptr) << win::errorText(GetLastError());

  HRSRC res = FindResourceW(m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_NE(res, nullptr) << "no application manifest";
  // The resource is not null-terminated, so its length comes from SizeofResource; the bytes stay
  // valid until FreeLibrary.
  auto* data = static_cast<const char*>(LockResource(LoadResource(m, res)));
  std::string manifest(data, SizeofResource(m, res));
  for (const char* want : {"name=\"Tarn\" version=\"2.8.0.0\"", "<description>HeronVPN</description>",
                           "level=\"asInvoker\"", "PerMonitorV2, system", "<longPathAware",
                           "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", "Microsoft.Windows.Common-Controls"})
    EXPECT_NE(manifest.find(want), std::string::npos) << want;

  // The window icon: group 1, with the small and large sizes the shell asks for.
  for (int px : {16, 32, 48, 256}) {
    // Each size is requested from icon group 1; LoadImageW picks the closest image, so a width
    // that differs from px means that size is missing from the group.
    HANDLE icon = LoadImageW(m, MAKEINTRESOURCEW(1), IMAGE_ICON, px, px, 0);
    ASSERT_NE(icon, nullptr) << px << " px: " << win::errorText(GetLastError());
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(static_cast<HICON>(icon), &info));
    BITMAP bm{};
    // A monochrome icon has only a mask, whose height is doubled, so only the width is compared.
    // GetIconInfo's bitmaps belong to the caller and are deleted below.
    GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bm, &bm);
    EXPECT_EQ(bm.bmWidth, px);
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
    DestroyIcon(static_cast<HICON>(icon));
  }
  FreeLibrary(m);
}

}  // namespace
}  // namespace heron
