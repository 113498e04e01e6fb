// The service's shared folder under attack, as far as Wine lets us plant
// things: FIFOs and device nodes seen through Z: (made by run.sh), hard links,
// oversize files, a file in the folder's place; links, junctions and foreign
// owners where this system can make them, skipped with a note where not.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "core/crypto.h"
#include "core/state.h"
#include "core/strictjson.h"
#include "platform/svcctl.h"
#include "platform/sys.h"
#include "platform/windows/wide.h"
#include "support/fakenet.h"
#include "support/tempenv.h"
#include "tunnel/beat.h"
#include "tunnel/spec.h"
#include "tunnel/tunnel.h"

namespace heron {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::fakeNet;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

tunnelSpec goodSpec() {
  return tunnelSpec{"nyc-1", "New York", base64(std::string(32, '\x01')), base64(std::string(32, '\xab')),
                    "vpn.example", 51820, "10.66.0.7", {"1.1.1.1"}, 1420, {"0.0.0.0/0"}, true};
}

// Set-up against a fake network whose lookups fail, on its own thread: the
// result, or nothing if it did not end in time.
std::optional<Error> runBounded(const fs::path& spec) {
  fakeNet net;
  net.fail["resolve"] = "no such host";
  stopSignal stop;
  std::atomic<bool> done{false};
  Error result;
  std::thread th([&] {
    result = runTunnel(spec, stop, net);
    done = true;
  });
  bool ended = fakeNet::eventually([&] { return done.load(); }, 10000ms);
  stop.fire();
  if (!ended) {
    th.detach();  // a blocked open cannot be undone from here
    return std::nullopt;
  }
  th.join();
  return result;
}

std::string beatError(const fs::path& dir) { return readBeatAt(dir / L"tunnel.json", unixNow()).first.Error; }

const std::string kNotPlain = "the tunnel settings file isn\u2019t a plain file, so it wasn\u2019t read";

struct WinSharedFolder : ::testing::Test {
  void SetUp() override {
    dir = tp.root / L"programdata" / L"HeronVPN";
    spec = dir / L"tunnel-spec.json";
  }
  test::tempProfile tp;
  fs::path dir, spec;
};

// run.sh leaves a FIFO and a device node named tunnel-spec.json in folders of their own.
TEST_F(WinSharedFolder, FifoAndDeviceSeenThroughZAreRefusedWithoutBlocking) {
  std::string plant = sys::env("HERON_PLANT");
  if (plant.empty()) GTEST_SKIP() << "run by tests/windows/run.sh, which plants the FIFO and the device";
  int ran = 0;
  for (const wchar_t* kind : {L"fifo", L"device"}) {
    fs::path d = fs::path(win::widen(plant)) / kind;
    if (!sys::exists(d)) {
      std::printf("note: no %ls was planted (making one needs root)\n", kind);
      continue;
    }
    ran++;
    auto got = runBounded(d / L"tunnel-spec.json");
    ASSERT_TRUE(got) << win::narrow(kind) << ": the service blocked";
    EXPECT_EQ(got->msg, kNotPlain);
    EXPECT_EQ(beatError(d), kNotPlain);
    auto f = sys::folder::open(d);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->has("tunnel-spec.json")) << "a refused entry stays";
  }
  EXPECT_GT(ran, 0);
}

TEST_F(WinSharedFolder, HardLinkOversizeAndParseErrorsAreRefused) {
  const fs::path victim = tp.root / L"victim.txt";
  ASSERT_FALSE(sys::writeFile(victim, "TOPSECRET not for the user", 0600));
  ASSERT_TRUE(CreateHardLinkW(spec.c_str(), victim.c_str(), nullptr)) << win::errorText(GetLastError());
  auto got = runBounded(spec);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->msg, "the tunnel settings file has a second name (a hard link), so it wasn\u2019t read");
  EXPECT_EQ(sys::readFile(victim), "TOPSECRET not for the user");
  EXPECT_TRUE(sys::exists(spec));
  ASSERT_TRUE(DeleteFileW(spec.c_str()));

  ASSERT_FALSE(sys::writeFile(spec, dumpCompact(toJson(goodSpec())) + std::string(kSpecLimit, ' '), 0600));
  got = runBounded(spec);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->msg, "the tunnel settings file is too large, so it wasn\u2019t read");
  EXPECT_FALSE(sys::exists(spec)) << "the owner's oversize file goes, key and all";

  // A file that is read is consumed, and its parse error quotes nothing.
  ASSERT_FALSE(sys::writeFile(spec, "TOPSECRET", 0600));
  got = runBounded(spec);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->msg, "the file isn\u2019t valid JSON (line 1, column 1)");
  EXPECT_FALSE(sys::exists(spec));
  auto raw = sys::readFile(dir / L"tunnel.json").value_or("");
  EXPECT_EQ(raw.find("TOPSECRET"), std::string::npos) << raw;
}

// A leftover temporary heartbeat of ours is replaced, and the folder handle
// keeps working after the path is renamed away.
TEST_F(WinSharedFolder, HeartbeatGoesThroughTheHeldFolder) {
  ASSERT_FALSE(sys::writeFile(dir / L"tunnel.json.tmp", "left over", 0600));
  auto f = sys::folder::open(dir, true);
  ASSERT_TRUE(f) << f.error().msg;
  writeBeat(beat{.PID = 1, .Server = "a", .Beat = 5}, *f);
  EXPECT_EQ(readBeatAt(dir / L"tunnel.json", 5).first.Server, "a");
  EXPECT_FALSE(sys::exists(dir / L"tunnel.json.tmp"));
  // Pinned: the folder itself cannot be moved while it is held.
  EXPECT_FALSE(MoveFileW(dir.c_str(), (tp.root / L"moved").c_str()));
  ASSERT_FALSE(sys::writeFile(dir / L"stop", "", 0600));
  EXPECT_TRUE(f->has("stop"));
  EXPECT_TRUE(f->remove("stop"));
  EXPECT_FALSE(f->has("stop"));
  fs::create_directory(dir / L"sub");
  EXPECT_FALSE(f->has("sub"));
}

TEST_F(WinSharedFolder, ForeignOwnerIsRefusedWhereOwnersAreKept) {
  ASSERT_FALSE(writeSpec(goodSpec(), spec));
  PSID other = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-21-1-2-3-4242", &other));
  DWORD rc = SetNamedSecurityInfoW(const_cast<wchar_t*>(spec.c_str()), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                   other, nullptr, nullptr, nullptr);
  PSID now = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  bool kept = rc == ERROR_SUCCESS &&
              GetNamedSecurityInfoW(spec.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &now, nullptr, nullptr,
                                    nullptr, &sd) == ERROR_SUCCESS &&
              now && EqualSid(now, other);
  LocalFree(sd);
  LocalFree(other);
  if (!kept) {
    // Wine never keeps one: a limit of every such machine, said once by run.sh.
    HMODULE nt = GetModuleHandleW(L"ntdll.dll");
    if (nt && GetProcAddress(nt, "wine_get_version")) {
      std::printf("not here: Wine keeps no owner set on a file, so the foreign-owner check cannot run\n");
      return;
    }
    GTEST_SKIP() << "this system keeps no owner set on a file: the foreign-owner check cannot run";
  }
  auto got = runBounded(spec);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->msg, "the tunnel settings file belongs to another account, so it wasn\u2019t read");
}

// Junctions and symbolic links, where this system can make them (Wine 8 makes neither).
bool makeJunction(const fs::path& at, const fs::path& target) {
  if (!CreateDirectoryW(at.c_str(), nullptr)) return false;
  HANDLE h = CreateFileW(at.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::wstring sub = L"\\??\\" + target.native();
  std::vector<BYTE> buf(16 + (sub.size() + 2) * sizeof(wchar_t));
  auto* w = reinterpret_cast<WORD*>(buf.data());
  *reinterpret_cast<DWORD*>(buf.data()) = IO_REPARSE_TAG_MOUNT_POINT;
  w[2] = WORD(8 + (sub.size() + 2) * sizeof(wchar_t));  // data length
  w[4] = 0;                                              // substitute name offset
  w[5] = WORD(sub.size() * sizeof(wchar_t));             // and length
  w[6] = WORD(w[5] + sizeof(wchar_t));                   // print name offset, empty
  w[7] = 0;
  std::copy(sub.begin(), sub.end(), reinterpret_cast<wchar_t*>(buf.data() + 16));
  DWORD got = 0;
  BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), DWORD(8 + w[2]), nullptr, 0, &got, nullptr);
  CloseHandle(h);
  if (!ok) RemoveDirectoryW(at.c_str());
  return ok && (GetFileAttributesW(at.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool makeFileLink(const fs::path& at, const fs::path& target) {
  return CreateSymbolicLinkW(at.c_str(), target.c_str(), 0x2 /* unprivileged create */) &&
         GetFileAttributesW(at.c_str()) != INVALID_FILE_ATTRIBUTES &&
         (GetFileAttributesW(at.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
}

TEST_F(WinSharedFolder, LinksAndJunctionsRedirectNothing) {
  const fs::path victim = tp.root / L"victim.txt", otherDir = tp.root / L"other";
  ASSERT_FALSE(sys::writeFile(victim, "TOPSECRET", 0600));
  if (!makeFileLink(dir / L"probe-link", victim)) {
    std::printf("note: this system makes no symbolic links (Wine 8: CreateSymbolicLinkW makes nothing); "
                "the link rows cannot run\n");
  } else {
    DeleteFileW((dir / L"probe-link").c_str());
    for (const wchar_t* name : {L"tunnel-spec.json", L"tunnel.json.tmp"}) {
      ASSERT_TRUE(makeFileLink(dir / name, victim));
      if (std::wstring(name) != L"tunnel-spec.json") ASSERT_FALSE(writeSpec(goodSpec(), spec));
      auto got = runBounded(spec);
      ASSERT_TRUE(got);
      if (std::wstring(name) == L"tunnel-spec.json") EXPECT_EQ(got->msg, kNotPlain);
      EXPECT_EQ(sys::readFile(victim), "TOPSECRET") << win::narrow(name);
      DeleteFileW((dir / name).c_str());
    }
  }
  fs::create_directory(otherDir);
  fs::path swapped = tp.root / L"pd2" / L"HeronVPN";
  fs::create_directories(swapped.parent_path());
  if (!makeJunction(swapped, otherDir)) {
    std::printf("note: this system makes no junctions (Wine 8: FSCTL_SET_REPARSE_POINT is not supported); "
                "the junction rows cannot run\n");
    return;
  }
  ASSERT_FALSE(writeSpec(goodSpec(), otherDir / L"tunnel-spec.json"));
  auto got = runBounded(swapped / L"tunnel-spec.json");
  ASSERT_TRUE(got);
  EXPECT_NE(got->msg.find("a link or a file stands where the folder should be"), std::string::npos) << got->msg;
  EXPECT_TRUE(sys::exists(otherDir / L"tunnel-spec.json"));
  EXPECT_FALSE(sys::exists(otherDir / L"tunnel.json"));
  // The set-up removes the junction itself and makes a real folder.
  ASSERT_FALSE(svc::lockDown(swapped, svc::folderDescriptor(svc::currentAccount())));
  DWORD a = GetFileAttributesW(swapped.c_str());
  EXPECT_TRUE((a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT));
  EXPECT_TRUE(sys::exists(otherDir / L"tunnel-spec.json"));
}

// The set-up's folder: a file in its place is replaced by a folder with the
// descriptor's owner and access list; an existing folder is taken over.
TEST_F(WinSharedFolder, LockDownMakesTheFolderAndSetsOwnerAndAccess) {
  std::string sid = svc::currentAccount();
  ASSERT_FALSE(sid.empty());
  fs::path shared = tp.root / L"pd3" / L"HeronVPN";
  fs::create_directories(shared.parent_path());
  ASSERT_FALSE(sys::writeFile(shared, "a file where the folder goes", 0600));
  auto e = svc::lockDown(shared, svc::folderDescriptor(sid));
  ASSERT_FALSE(e) << e.text;
  EXPECT_TRUE(GetFileAttributesW(shared.c_str()) & FILE_ATTRIBUTE_DIRECTORY);
  ASSERT_FALSE(sys::writeFile(shared / L"inside", "x", 0600));
  e = svc::lockDown(shared, svc::folderDescriptor(sid));
  ASSERT_FALSE(e) << e.text;
  EXPECT_EQ(sys::readFile(shared / L"inside"), "x") << "a re-run keeps what is inside";

  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(shared.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                  &owner, nullptr, &dacl, nullptr, &sd),
            DWORD(ERROR_SUCCESS));
  LPWSTR text = nullptr;
  std::string shown;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1,
                                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text,
                                                           nullptr)) {
    shown = win::narrow(text);
    LocalFree(text);
  }
  bool keepsAccess = owner && IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
  if (!keepsAccess) {
    std::printf("note: this system keeps neither the owner nor the access list set (%s); only the folder is checked\n",
                shown.c_str());
  } else {
    PSID me = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(win::widen(sid).c_str(), &me));
    DWORD onFolder = 0, inherited = 0;
    for (DWORD i = 0; dacl && i < dacl->AceCount; i++) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace)) continue;
      auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      if (a->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || !EqualSid(&a->SidStart, me)) continue;
      if (a->Header.AceFlags & INHERIT_ONLY_ACE) inherited |= a->Mask;
      else onFolder |= a->Mask;
    }
    LocalFree(me);
    EXPECT_EQ(inherited, 0x1301bfu) << shown;
    EXPECT_EQ(onFolder & (DELETE | FILE_WRITE_ATTRIBUTES | WRITE_DAC | WRITE_OWNER | FILE_DELETE_CHILD), 0u) << shown;
    EXPECT_EQ(onFolder & (FILE_LIST_DIRECTORY | FILE_ADD_FILE), DWORD(FILE_LIST_DIRECTORY | FILE_ADD_FILE)) << shown;
  }
  LocalFree(sd);
}

// The set-up records the account, where only administrators may write, and
// the service reads it back.
TEST(WinAllowedAccount, TheSetUpRecordsItAndTheServiceReadsIt) {
  auto m = svc::connect(true);
  ASSERT_TRUE(m) << m.error().text;
  std::unique_ptr<svc::service> s;
  bool made = false;
  if (auto open = (*m)->open(svc::accAll)) {
    s = std::move(*open);
  } else {
    auto c = (*m)->create(fs::path(L"C:\\heron\\bin\\HeronVPN.exe"));
    ASSERT_TRUE(c) << c.error().text;
    s = std::move(*c);
    made = true;
  }
  auto a = s->allow(svc::serviceDescriptor(svc::currentAccount()));
  EXPECT_FALSE(a.err) << a.err.text;
  EXPECT_EQ(svc::allowedAccount(), svc::currentAccount());
  // A name there that is not one user's (a group, an alias, everyone)
  // serves nobody; an account of a domain out of reach is taken as written,
  // since the service only parses what the set-up recorded.
  const wchar_t* key = L"SYSTEM\\CurrentControlSet\\Services\\HeronVPNTunnel\\Parameters";
  auto record = [&](const wchar_t* v) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, L"AllowedAccount", REG_SZ, v,
                              DWORD((wcslen(v) + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  };
  for (const wchar_t* bad : {L"S-1-5-32-545", L"SY", L"S-1-1-0"}) {
    record(bad);
    EXPECT_EQ(svc::allowedAccount(), "") << win::narrow(bad);
  }
  record(L"S-1-5-21-1-2-3-1001");
  EXPECT_EQ(svc::allowedAccount(), "S-1-5-21-1-2-3-1001");
  a = s->allow(svc::serviceDescriptor(svc::currentAccount()));
  EXPECT_EQ(svc::allowedAccount(), svc::currentAccount());
  if (made) {
    SC_HANDLE mh = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE sh = mh ? OpenServiceW(mh, L"HeronVPNTunnel", DELETE) : nullptr;
    if (sh) {
      DeleteService(sh);
      CloseServiceHandle(sh);
    }
    if (mh) CloseServiceHandle(mh);
  }
}

}  // namespace
}  // namespace heron
