#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <vector>

#include "core/devsettings.h"
#include "platform/svcctl.h"
#include "platform/windows/ntfile.h"
#include "platform/windows/wide.h"

namespace heron::svc {

using win::narrow;
using win::widen;

const char* const installedExe = "HeronVPN.exe";
const char* const driverLibrary = "wintun.dll";

static sysErr lastErr(DWORD code = GetLastError()) { return sysErr{code, win::errorText(code)}; }

bool validAccount(const std::string& sid) {
  // Only the standard S-1-… form names an account; the converter also takes
  // SDDL aliases such as "SY" (and, under Wine, the empty text).
  if (sid.size() < 3 || (sid[0] != 'S' && sid[0] != 's') || sid[1] != '-') return false;
  PSID p = nullptr;
  if (!ConvertStringSidToSidW(widen(sid).c_str(), &p)) return false;
  // The set-up grants this account the shared folder and the service: only
  // a user will do, not Everyone, a group, an alias or a SID nobody knows.
  DWORD nameLen = 0, domainLen = 0;
  SID_NAME_USE use = SidTypeUnknown;
  LookupAccountSidW(nullptr, p, nullptr, &nameLen, nullptr, &domainLen, &use);
  bool user = false;
  if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    std::vector<wchar_t> name(nameLen + 1), domain(domainLen + 1);
    user = LookupAccountSidW(nullptr, p, name.data(), &nameLen, domain.data(), &domainLen, &use) &&
           use == SidTypeUser;
  }
  LocalFree(p);
  return user;
}

std::string currentAccount() {
  HANDLE tok = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tok)) return {};
  DWORD n = 0;
  GetTokenInformation(tok, TokenUser, nullptr, 0, &n);
  std::string out;
  if (n > 0) {
    std::vector<BYTE> buf(n);
    LPWSTR text = nullptr;
    if (GetTokenInformation(tok, TokenUser, buf.data(), n, &n) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
      out = narrow(text);
      LocalFree(text);
    }
  }
  CloseHandle(tok);
  return out;
}

// Owned by the administrators. The account may modify what lies inside
// (inherit-only entry) but on the folder itself may only list, create files
// and read: no delete, no attribute or reparse writes, no permission or owner
// changes, so it can neither move the folder away nor make it a mount point.
std::string folderDescriptor(const std::string& sid) {
  return "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200ab;;;" + sid + ")(A;OICIIO;0x1301bf;;;" + sid + ")";
}
std::string serviceDescriptor(const std::string& sid) {
  return "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWRPWPLORC;;;" + sid + ")";
}

namespace {

// A security descriptor from SDDL and its access list.
struct descriptor {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  ~descriptor() {
    if (sd) LocalFree(sd);
  }
};

sysErr parse(const std::string& sddl, descriptor& d) {
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(sddl).c_str(), SDDL_REVISION_1, &d.sd, nullptr))
    return lastErr();
  BOOL present = FALSE, defaulted = FALSE;
  if (!GetSecurityDescriptorDacl(d.sd, &present, &d.dacl, &defaulted)) return lastErr();
  if (!present || !d.dacl) return sysErr{ERROR_INVALID_SECURITY_DESCR, "the security descriptor has no access list"};
  return {};
}

// Where the set-up names the account the service serves: under the service's
// own key, which only the system and the administrators may write.
constexpr const wchar_t* kParamsKey = L"SYSTEM\\CurrentControlSet\\Services\\HeronVPNTunnel\\Parameters";
constexpr const wchar_t* kAllowedValue = L"AllowedAccount";

// The descriptor's own account: its entry that is neither the system nor the administrators.
std::wstring accountIn(PACL dacl) {
  std::wstring out;
  for (DWORD i = 0; dacl && i < dacl->AceCount; i++) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) continue;
    LPWSTR text = nullptr;
    if (ConvertSidToStringSidW(sid, &text)) {
      out = text;
      LocalFree(text);
    }
  }
  return out;
}

sysErr rememberAccount(const std::wstring& sid) {
  HKEY k = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kParamsKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr);
  if (rc != ERROR_SUCCESS) return lastErr(DWORD(rc));
  rc = RegSetValueExW(k, kAllowedValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(sid.c_str()),
                      DWORD((sid.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(k);
  return rc == ERROR_SUCCESS ? sysErr{} : lastErr(DWORD(rc));
}

// The development settings the service is to run with, as the value Windows
// hands a service as its environment (a development build only; without
// any, the value goes).
sysErr writeServiceEnv() {
  constexpr const wchar_t* key = L"SYSTEM\\CurrentControlSet\\Services\\HeronVPNTunnel";
  HKEY k = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_SET_VALUE, &k);
  if (rc != ERROR_SUCCESS) return lastErr(DWORD(rc));
  std::wstring block;
  for (auto& v : dev::serviceEnv()) block += widen(v) + L'\0';
  if (block.empty()) {
    rc = RegDeleteValueW(k, L"Environment");
    if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
  } else {
    block += L'\0';
    rc = RegSetValueExW(k, L"Environment", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(block.data()),
                        DWORD(block.size() * sizeof(wchar_t)));
  }
  RegCloseKey(k);
  return rc == ERROR_SUCCESS ? sysErr{} : lastErr(DWORD(rc));
}

class scHandle {
 public:
  explicit scHandle(SC_HANDLE h) : h_(h) {}
  ~scHandle() {
    if (h_) CloseServiceHandle(h_);
  }
  scHandle(const scHandle&) = delete;
  scHandle& operator=(const scHandle&) = delete;
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

sysErr setDescription(SC_HANDLE h) {
  std::wstring text = widen(description);
  SERVICE_DESCRIPTIONW d{text.data()};
  if (!ChangeServiceConfig2W(h, SERVICE_CONFIG_DESCRIPTION, &d)) return lastErr();
  return {};
}

class winService final : public service {
 public:
  explicit winService(SC_HANDLE h) : h_(h) {}

  std::expected<int, sysErr> state() override {
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(h_.get(), &st)) return std::unexpected(lastErr());
    return int(st.dwCurrentState);
  }

  sysErr start() override {
    if (!StartServiceW(h_.get(), 0, nullptr)) return lastErr();
    return {};
  }

  sysErr stop() override {
    SERVICE_STATUS st{};
    if (!ControlService(h_.get(), SERVICE_CONTROL_STOP, &st)) return lastErr();
    return {};
  }

  sysErr configure(const fs::path& exe) override {
    std::wstring cmd = L"\"" + exe.native() + L"\" --service";
    std::wstring shown = widen(displayName);
    if (!ChangeServiceConfigW(h_.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                              cmd.c_str(), L"", nullptr, L"", L"LocalSystem", L"", shown.c_str()))
      return lastErr();
    if (dev::kBuild)
      if (auto e = writeServiceEnv()) return e;
    return setDescription(h_.get());
  }

  allowErr allow(const std::string& sddl) override {
    descriptor d;
    if (auto e = parse(sddl, d)) return {e, true};
    // Only the access list goes to the service: owner and group stay.
    SECURITY_DESCRIPTOR abs{};
    if (!InitializeSecurityDescriptor(&abs, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&abs, TRUE, d.dacl, FALSE))
      return {lastErr(), true};
    if (!SetServiceObjectSecurity(h_.get(), DACL_SECURITY_INFORMATION, &abs)) return {lastErr(), false};
    // The service accepts tunnel files from this account only.
    if (auto sid = accountIn(d.dacl); !sid.empty())
      if (auto e = rememberAccount(sid)) return {e, false};
    return {};
  }

 private:
  scHandle h_;
};

class winManager final : public manager {
 public:
  explicit winManager(SC_HANDLE h) : h_(h) {}

  std::expected<std::unique_ptr<service>, sysErr> open(uint32_t access) override {
    SC_HANDLE s = OpenServiceW(h_.get(), widen(serviceName).c_str(), access);
    if (!s) return std::unexpected(lastErr());
    return std::make_unique<winService>(s);
  }

  std::expected<std::unique_ptr<service>, sysErr> create(const fs::path& exe) override {
    std::wstring cmd = L"\"" + exe.native() + L"\" --service";
    std::wstring name = widen(serviceName), shown = widen(displayName);
    SC_HANDLE s = CreateServiceW(h_.get(), name.c_str(), shown.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, cmd.c_str(), nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
    if (!s) return std::unexpected(lastErr());
    auto svc = std::make_unique<winService>(s);
    if (auto e = setDescription(s)) return std::unexpected(e);
    if (dev::kBuild)
      if (auto e = writeServiceEnv()) return std::unexpected(e);
    return svc;
  }

 private:
  scHandle h_;
};

}  // namespace

namespace {

// Turns privileges on for one scope and back to how they were after it.
class privileges {
 public:
  explicit privileges(std::initializer_list<const wchar_t*> names) {
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &tok_)) {
      tok_ = nullptr;
      return;
    }
    std::vector<BYTE> buf(sizeof(TOKEN_PRIVILEGES) + names.size() * sizeof(LUID_AND_ATTRIBUTES));
    auto* tp = reinterpret_cast<TOKEN_PRIVILEGES*>(buf.data());
    for (const wchar_t* n : names) {
      LUID id;
      if (!LookupPrivilegeValueW(nullptr, n, &id)) continue;
      tp->Privileges[tp->PrivilegeCount++] = {id, SE_PRIVILEGE_ENABLED};
    }
    old_.resize(buf.size());
    DWORD got = 0;
    if (!AdjustTokenPrivileges(tok_, FALSE, tp, DWORD(old_.size()), reinterpret_cast<TOKEN_PRIVILEGES*>(old_.data()),
                               &got))
      old_.clear();
  }
  ~privileges() {
    if (tok_ && !old_.empty())
      AdjustTokenPrivileges(tok_, FALSE, reinterpret_cast<TOKEN_PRIVILEGES*>(old_.data()), 0, nullptr, nullptr);
    if (tok_) CloseHandle(tok_);
  }

 private:
  HANDLE tok_ = nullptr;
  std::vector<BYTE> old_;
};

struct ownedHandle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~ownedHandle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

sysErr ntErr(NTSTATUS st) { return lastErr(win::dosError(st)); }

// Made by the set-up or an administrator. Wine keeps no owner on files
// (each shows the Wine user's), so there it cannot tell and a folder is kept.
bool ownedByAdmins(HANDLE h) {
  if (win::ntdll().wine) return true;
  PSID o = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &o, nullptr, nullptr, nullptr, &sd) !=
      ERROR_SUCCESS)
    return false;
  bool ok = o && IsValidSid(o) && (IsWellKnownSid(o, WinLocalSystemSid) || IsWellKnownSid(o, WinBuiltinAdministratorsSid));
  LocalFree(sd);
  return ok;
}

// Renames the folder that `was` describes to a fresh name beside it, through
// a handle of its own checked to be that folder still; something else in its
// place by now is left for the caller's next look.
sysErr moveAside(HANDLE parent, const std::wstring& name, const fs::path& parentPath,
                 const BY_HANDLE_FILE_INFORMATION& was) {
  ownedHandle m;
  if (NTSTATUS st = win::openRelative(parent, name, DELETE | FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                      FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT, m.h);
      st < 0)
    return ntErr(st);
  BY_HANDLE_FILE_INFORMATION now{};
  if (!GetFileInformationByHandle(m.h, &now)) return lastErr();
  if (now.dwVolumeSerialNumber != was.dwVolumeSerialNumber || now.nFileIndexHigh != was.nFileIndexHigh ||
      now.nFileIndexLow != was.nFileIndexLow)
    return {};
  std::wstring aside = name + L".moved-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                       std::to_wstring(GetTickCount64());
  if (DWORD rc = win::renameWithin(m.h, aside, parentPath.native())) return lastErr(rc);
  return {};
}

}  // namespace

}  // namespace heron::svc

namespace heron::win {
// Whether an existing shared folder is the set-up's own; tests put their own.
bool (*folderOwnedByAdmins)(HANDLE) = svc::ownedByAdmins;
}  // namespace heron::win

namespace heron::svc {

// The folder is opened by a relative name under its parent without following
// a reparse point; a junction, link or file standing in its place is removed
// (as itself) and a fresh folder made, and so is a folder someone else made
// (not owned by the system or the administrators), after it is moved aside
// under a new name. Owner and access list are then set
// through that handle, on the folder alone: unlike SetSecurityInfo, setting
// the object's own descriptor walks no children, so nothing linked from
// inside can be re-permissioned.
sysErr lockDown(const fs::path& path, const std::string& sddl) {
  descriptor d;
  if (auto e = parse(sddl, d)) return e;
  PSID owner = nullptr;
  BOOL ownerDefaulted = FALSE;
  if (!GetSecurityDescriptorOwner(d.sd, &owner, &ownerDefaulted)) return lastErr();
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | (owner ? OWNER_SECURITY_INFORMATION : 0);

  // A folder left by another account may deny the administrators; restore
  // rights still let the set-up take it over.
  privileges p({L"SeRestorePrivilege", L"SeTakeOwnershipPrivilege"});
  ownedHandle parent;
  parent.h = CreateFileW(path.parent_path().c_str(), FILE_LIST_DIRECTORY | FILE_ADD_SUBDIRECTORY | FILE_TRAVERSE |
                                                          SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (parent.h == INVALID_HANDLE_VALUE) return lastErr();
  std::wstring name = path.filename().native();
  const ULONG shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

  ownedHandle dir;
  for (int attempt = 0;; attempt++) {
    if (attempt == 3) return sysErr{ERROR_CANT_ACCESS_FILE, "something kept taking the folder\u2019s place"};
    HANDLE h;
    bool created = false;
    NTSTATUS st = win::openRelative(parent.h, name,
                                    READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN_IF,
                                    FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT, h, d.sd, &created);
    if (st == win::ntNotADirectory) {
      // A file or a file link: the entry itself goes.
      ownedHandle f;
      if (NTSTATUS rm = win::openRelative(parent.h, name, DELETE | FILE_READ_ATTRIBUTES, shareAll, FILE_OPEN,
                                          FILE_NON_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT, f.h);
          rm < 0)
        return ntErr(rm);
      if (!win::deleteByHandle(f.h)) return lastErr();
      continue;
    }
    if (st < 0) return ntErr(st);
    dir.h = h;
    BY_HANDLE_FILE_INFORMATION fi{};
    if (!GetFileInformationByHandle(dir.h, &fi)) return lastErr();
    if (!(fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      if (created || win::folderOwnedByAdmins(dir.h)) break;
      // Any user may make this folder before the set-up and keep a handle
      // that can change its access list: someone else's folder is moved
      // aside whole, and a fresh one made.
      CloseHandle(dir.h);
      dir.h = INVALID_HANDLE_VALUE;
      if (auto e = moveAside(parent.h, name, path.parent_path(), fi)) return e;
      continue;
    }
    // A junction or directory link: removed as itself, its target untouched.
    CloseHandle(dir.h);
    dir.h = INVALID_HANDLE_VALUE;
    ownedHandle j;
    if (NTSTATUS rm = win::openRelative(parent.h, name, DELETE | FILE_READ_ATTRIBUTES, shareAll, FILE_OPEN,
                                        FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT, j.h);
        rm < 0)
      return ntErr(rm);
    BY_HANDLE_FILE_INFORMATION again{};
    if (!GetFileInformationByHandle(j.h, &again)) return lastErr();
    if ((again.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && !win::deleteByHandle(j.h)) return lastErr();
  }

  if (!SetKernelObjectSecurity(dir.h, what, d.sd)) return lastErr();
  return {};
}

// Read at every service start from a key only administrators can write,
// after the set-up's full check: parsed, never looked up, as a lookup of a
// domain account can fail or stall off the network. The well-known SIDs
// outside the account domains (Everyone, the built-in groups, the system's
// own) still name nobody to serve.
static bool recordedAccount(const std::string& sid) {
  if (sid.size() < 3 || (sid[0] != 'S' && sid[0] != 's') || sid[1] != '-') return false;
  PSID p = nullptr;
  if (!ConvertStringSidToSidW(widen(sid).c_str(), &p)) return false;
  bool ok = IsValidSid(p);
  const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  bool accountDomain = ok && std::memcmp(GetSidIdentifierAuthority(p), &nt, sizeof nt) == 0 &&
                       *GetSidSubAuthorityCount(p) > 0 && *GetSidSubAuthority(p, 0) == SECURITY_NT_NON_UNIQUE;
  for (int t = 0; ok && !accountDomain && t <= int(WinAuthenticationKeyPropertyAttestationSid); t++)
    if (IsWellKnownSid(p, WELL_KNOWN_SID_TYPE(t))) ok = false;
  LocalFree(p);
  return ok;
}

std::string allowedAccount() {
  wchar_t buf[256];
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kParamsKey, kAllowedValue, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
    return {};
  std::string sid = narrow(buf);
  return recordedAccount(sid) ? sid : std::string();
}

std::expected<std::unique_ptr<manager>, sysErr> connect(bool full) {
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, full ? SC_MANAGER_ALL_ACCESS : SC_MANAGER_CONNECT);
  if (!m) return std::unexpected(lastErr());
  return std::make_unique<winManager>(m);
}

// SHELLEXECUTEINFOW as the shell lays it out; declared here so the call is
// bound at run time and the layout is checked.
struct shellExecuteInfo {
  uint32_t size;
  uint32_t mask;
  HWND hwnd;
  const wchar_t* verb;
  const wchar_t* file;
  const wchar_t* parameters;
  const wchar_t* directory;
  int32_t show;
  HINSTANCE instApp;
  void* idList;
  const wchar_t* klass;
  HKEY keyClass;
  uint32_t hotKey;
  HANDLE iconOrMon;
  HANDLE process;
};
static_assert(sizeof(shellExecuteInfo) == 112);

using shellExecuteExFn = BOOL(WINAPI*)(shellExecuteInfo*);

static shellExecuteExFn shellExecuteEx() {
  static shellExecuteExFn fn = [] {
    HMODULE shell = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!shell) shell = LoadLibraryW(L"shell32.dll");
    return shell ? reinterpret_cast<shellExecuteExFn>(reinterpret_cast<void*>(GetProcAddress(shell, "ShellExecuteExW")))
                 : nullptr;
  }();
  return fn;
}

std::expected<std::optional<uint32_t>, sysErr> runElevated(const fs::path& exe, const std::vector<std::string>& args,
                                                          uint32_t timeoutMs) {
  auto fn = shellExecuteEx();
  if (!fn) return std::unexpected(lastErr(ERROR_PROC_NOT_FOUND));
  std::wstring params;
  for (auto& a : args) {
    if (!params.empty()) params += L' ';
    params += widen(a);
  }
  std::wstring file = exe.native();
  shellExecuteInfo info{};
  info.size = sizeof info;
  info.mask = 0x140;  // SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC
  info.verb = L"runas";
  info.file = file.c_str();
  info.parameters = params.c_str();
  info.show = 0;
  if (!fn(&info)) return std::unexpected(lastErr());
  if (!info.process) return std::optional<uint32_t>();
  WaitForSingleObject(info.process, timeoutMs);
  DWORD code = 0;
  BOOL ok = GetExitCodeProcess(info.process, &code);
  CloseHandle(info.process);
  if (!ok) return std::optional<uint32_t>();
  return std::optional<uint32_t>(code);
}

}  // namespace heron::svc
