// The set-up's shared folder when someone else made it first, and the
// account the service reads back at every start.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/svcctl.h"
#include "platform/sys.h"
#include "platform/windows/wide.h"
#include "support/tempenv.h"

namespace heron::win {
extern bool (*folderOwnedByAdmins)(HANDLE);  // svcctl_windows.cpp
}

namespace heron {
namespace {

namespace fs = std::filesystem;

// The folder's owner as a SID; empty when unreadable.
std::string ownerOf(const fs::path& p) {
  PSID o = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &o, nullptr, nullptr, nullptr,
                            &sd) != ERROR_SUCCESS)
    return {};
  LPWSTR text = nullptr;
  std::string out;
  if (o && ConvertSidToStringSidW(o, &text)) {
    out = win::narrow(text);
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

bool setOwner(const fs::path& p, const std::string& sid) {
  PSID o = nullptr;
  if (!ConvertStringSidToSidW(win::widen(sid).c_str(), &o)) return false;
  DWORD rc = SetNamedSecurityInfoW(const_cast<wchar_t*>(p.c_str()), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, o,
                                   nullptr, nullptr, nullptr);
  LocalFree(o);
  return rc == ERROR_SUCCESS;
}

// Folders beside the shared folder whose names start with its own and a dot.
std::vector<fs::path> movedAside(const fs::path& shared) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(shared.parent_path()))
    if (e.path().filename().native().starts_with(shared.filename().native() + L"."))
      out.push_back(e.path());
  return out;
}

BY_HANDLE_FILE_INFORMATION idOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION fi{};
  GetFileInformationByHandle(h, &fi);
  return fi;
}

// Where this system keeps no owners (Wine), the owner is read through a
// stand-in: the planted folder has the case's owner, every other the
// administrators.
BY_HANDLE_FILE_INFORMATION planted;
bool plantedIsForeign = false;
bool standInOwner(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION fi = idOf(h);
  bool same = fi.dwVolumeSerialNumber == planted.dwVolumeSerialNumber && fi.nFileIndexHigh == planted.nFileIndexHigh &&
              fi.nFileIndexLow == planted.nFileIndexLow;
  return !(same && plantedIsForeign);
}

// A folder made before the set-up ran is kept only when the system or the
// administrators own it; anyone else's is moved aside whole, with what it
// holds, and a fresh one made in its place.
TEST(WinSharedFolderOwner, SomeoneElsesFolderIsMovedAsideAndAFreshOneMade) {
  const std::string me = svc::currentAccount();
  ASSERT_FALSE(me.empty());
  struct {
    std::string owner;
    bool kept;
  } cases[] = {{"S-1-5-32-544", true}, {"S-1-5-18", true}, {me, false}, {"S-1-5-32-545", false}};
  struct restore {
    bool (*real)(HANDLE) = win::folderOwnedByAdmins;
    ~restore() { win::folderOwnedByAdmins = real; }
  } keep;
  for (auto& c : cases) {
    win::folderOwnedByAdmins = keep.real;
    test::tempProfile tp;
    fs::path shared = tp.root / L"pd" / L"HeronVPN";
    fs::create_directories(shared);
    ASSERT_FALSE(sys::writeFile(shared / L"planted", "x", 0600));
    // The Wine user owns everything there, whatever was set: the
    // administrators' ownership shows whether owners are kept at all.
    bool ownersKept = setOwner(shared, "S-1-5-32-544") && ownerOf(shared) == "S-1-5-32-544" &&
                      setOwner(shared, c.owner) && ownerOf(shared) == c.owner;
    if (!ownersKept) {
      std::printf("note: this system keeps no owner on a folder (every one shows %s); the owner is read through a "
                  "stand-in\n",
                  ownerOf(shared).c_str());
      HANDLE h = CreateFileW(shared.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      planted = idOf(h);
      CloseHandle(h);
      plantedIsForeign = !c.kept;
      win::folderOwnedByAdmins = standInOwner;
    }

    auto e = svc::lockDown(shared, svc::folderDescriptor(me));
    ASSERT_FALSE(e) << c.owner << ": " << e.text;
    EXPECT_EQ(sys::exists(shared / L"planted"), c.kept) << c.owner;
    if (ownersKept) EXPECT_EQ(ownerOf(shared), "S-1-5-32-544") << c.owner;
    auto aside = movedAside(shared);
    ASSERT_EQ(aside.size(), c.kept ? 0u : 1u) << c.owner;
    if (!c.kept) EXPECT_EQ(sys::readFile(aside[0] / L"planted"), "x") << c.owner;

    // The folder it made is its own on the next run: kept as it is.
    ASSERT_FALSE(sys::writeFile(shared / L"inside", "y", 0600));
    e = svc::lockDown(shared, svc::folderDescriptor(me));
    ASSERT_FALSE(e) << c.owner << ": " << e.text;
    EXPECT_EQ(sys::readFile(shared / L"inside"), "y") << c.owner;
    EXPECT_EQ(movedAside(shared).size(), aside.size()) << c.owner;
  }
}

// The service start reads the account back without asking who it is (a
// domain account's lookup can stall off the network): a well-formed SID this
// machine does not know still serves; what names nobody in particular does not.
TEST(WinAllowedAccount, TheServiceStartParsesTheRecordedAccountWithoutALookup) {
  const wchar_t* key = L"SYSTEM\\CurrentControlSet\\Services\\HeronVPNTunnel\\Parameters";
  struct {
    std::wstring value;
    bool serves;
  } cases[] = {
      {win::widen(svc::currentAccount()), true},
      {L"S-1-5-21-3623811015-3361044348-30300820-1013", true},  // a domain account out of reach
      {L"S-1-12-1-1234-5678-9012-3456", true},                  // a cloud directory's account
      {L"S-1-5-21-3623811015-3361044348-30300820-500", true},   // a domain's own Administrator account
      {L"S-1-1-0", false},                                      // Everyone
      {L"S-1-5-32-545", false},                                 // the built-in Users
      {L"S-1-5-18", false},                                     // the system itself
      {L"SY", false},
      {L"", false},
      {L"S-1-5-21-x", false},
  };
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  wchar_t old[256];
  DWORD oldSize = sizeof old;
  bool had = RegGetValueW(k, nullptr, L"AllowedAccount", RRF_RT_REG_SZ, nullptr, old, &oldSize) == ERROR_SUCCESS;
  for (auto& c : cases) {
    ASSERT_EQ(RegSetValueExW(k, L"AllowedAccount", 0, REG_SZ, reinterpret_cast<const BYTE*>(c.value.c_str()),
                             DWORD((c.value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    EXPECT_EQ(svc::allowedAccount(), c.serves ? win::narrow(c.value) : "") << win::narrow(c.value);
  }
  if (had)
    RegSetValueExW(k, L"AllowedAccount", 0, REG_SZ, reinterpret_cast<const BYTE*>(old), oldSize);
  else
    RegDeleteValueW(k, L"AllowedAccount");
  RegCloseKey(k);
}

}  // namespace
}  // namespace heron
