// DLLs planted beside the program: neither HeronVPN.exe's imports nor what it
// (or libgcrypt inside it) loads later may come from its folder. Helpers are
// in the testbin folder beside this program (tests/windows/run.sh links it).
//
// Wine prefers its own DLLs to any file of the same name, so the children
// are told to prefer native ones (Wine's per-program DllOverrides key, which
// Windows ignores): then the search order is Windows' own, program folder
// first.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys.h"
#include "platform/windows/sysdll.h"
#include "platform/windows/wide.h"
#include "windows/child.h"

namespace heron {
namespace {

namespace fs = std::filesystem;
using test::child;

fs::path testbin() { return sys::exePath()->parent_path() / L"testbin"; }

// The system DLLs HeronVPN.exe imported or loads at run time, libgcrypt's
// netapi32 included, and a few more a program commonly pulls in. Not
// version.dll: Wine's own user32 imports it (Windows' does not), so Wine takes
// a planted one before the program has any say.
const wchar_t* const kPlanted[] = {L"crypt32", L"winhttp", L"iphlpapi", L"bcrypt",
                                   L"netapi32", L"wlanapi", L"dnsapi",  L"userenv", L"secur32"};

// Makes Wine take native DLLs of the planted names first for program exe, for
// as long as it lives.
struct preferNative {
  std::wstring key;
  explicit preferNative(const std::wstring& exe) : key(L"Software\\Wine\\AppDefaults\\" + exe) {
    for (auto* n : kPlanted) {
      const wchar_t order[] = L"native,builtin";
      RegSetKeyValueW(HKEY_CURRENT_USER, (key + L"\\DllOverrides").c_str(), n, REG_SZ, order, sizeof order);
    }
  }
  ~preferNative() { RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str()); }
};

// This process's environment with the names given replaced or added.
std::wstring envBlock(const std::vector<std::pair<std::wstring, std::wstring>>& set) {
  std::wstring block;
  wchar_t* env = GetEnvironmentStringsW();
  for (const wchar_t* p = env; *p; p += wcslen(p) + 1) {
    bool replaced = false;
    for (auto& [k, v] : set) replaced |= _wcsnicmp(p, (k + L"=").c_str(), k.size() + 1) == 0;
    if (!replaced) block.append(p).push_back(L'\0');
  }
  FreeEnvironmentStringsW(env);
  for (auto& [k, v] : set) block.append(k + L"=" + v).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

std::vector<fs::path> markers(const fs::path& dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == L".loaded") {
      std::wstring name = e.path().filename().native();
      CharLowerW(name.data());  // the loader may spell it as the importer did
      found.push_back(name);
    }
  return found;
}

std::string names(const std::vector<fs::path>& v) {
  std::string s;
  for (auto& p : v) s += " " + win::narrow(p.native());
  return s;
}

class PlantedDlls : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    ASSERT_TRUE(sys::exists(testbin() / L"heronplant.dll")) << "testbin is missing beside the test program";
    dir = sys::tempDir() / (L"heron-plant-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            win::widen(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    ASSERT_FALSE(sys::makeDirs(dir, 0700));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void plant(const fs::path& into) {
    for (auto* n : kPlanted)
      ASSERT_TRUE(CopyFileW((testbin() / L"heronplant.dll").c_str(), (into / (std::wstring(n) + L".dll")).c_str(),
                            FALSE));
  }
};

TEST_F(PlantedDlls, NoRoleLoadsOneFromTheProgramsFolder) {
  fs::path heron = dir / L"HeronVPN.exe", importer = dir / L"importer.exe";
  ASSERT_TRUE(CopyFileW(win::widen(sys::env("HERON_EXE")).c_str(), heron.c_str(), FALSE))
      << "HERON_EXE: " << win::errorText(GetLastError());
  ASSERT_TRUE(CopyFileW((testbin() / L"importer.exe").c_str(), importer.c_str(), FALSE));
  plant(dir);
  preferNative wine1(L"HeronVPN.exe"), wine2(L"importer.exe");
  std::wstring env = envBlock({{L"TEMP", dir.native()}, {L"TMP", dir.native()}});
  std::wstring pageHost = envBlock({{L"TEMP", dir.native()},
                                    {L"TMP", dir.native()},
                                    {L"HERON_PAGE_HOST", L"127.0.0.1:0"},
                                    {L"HERON_PAGE_TOKEN", L""}});

  // The control: an ordinary program beside the same files takes the planted crypt32.dll.
  {
    child c("importer", importer, {}, env);
    c.finish(30000);
    EXPECT_EQ(names(markers(dir)), " crypt32.dll.loaded")
        << "a program importing crypt32.dll must find the planted one here, or this test shows nothing";
    for (auto& m : markers(dir)) fs::remove(dir / m);
  }

  // Every role at once (the service role takes about 10 s to give up under Wine).
  std::vector<std::unique_ptr<child>> roles;
  roles.push_back(std::make_unique<child>("dashboard", heron, std::vector<std::wstring>{}, env));
  roles.push_back(std::make_unique<child>("companion", heron, std::vector<std::wstring>{L"--pet"}, env));
  roles.push_back(std::make_unique<child>("set-up", heron, std::vector<std::wstring>{L"--install", L"not-a-sid"}, env));
  roles.push_back(std::make_unique<child>("service", heron, std::vector<std::wstring>{L"--service"}, env));
  // The page host makes a random token: libgcrypt's first random poll loads netapi32.dll by name.
  auto& host = *roles.emplace_back(std::make_unique<child>("page host", heron, std::vector<std::wstring>{}, pageHost));
  for (auto& r : roles) ASSERT_TRUE(r->proc) << r->what << ": " << win::errorText(GetLastError());
  for (int i = 0; i < 300 && host.text.find("page token:") == std::string::npos && !host.ended(); i++) {
    host.pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  host.finish(0, false);
  for (auto& r : roles) r->finish(60000);

  EXPECT_EQ(names(markers(dir)), "") << "planted DLLs that were loaded";
  EXPECT_NE(roles[0]->text.find("dashboard window"), std::string::npos) << roles[0]->text;
  // Signed out in this prefix, the companion ends at once, saying why in pet.log only.
  EXPECT_EQ(roles[1]->code, 0u) << roles[1]->text;
  EXPECT_EQ(roles[1]->text.find("Unhandled"), std::string::npos) << roles[1]->text;
  EXPECT_EQ(roles[2]->code, 1u) << roles[2]->text;
  EXPECT_EQ(sys::readFile(dir / L"heronvpn-setup-error.txt"), "bad account id");
  EXPECT_EQ(roles[3]->code, 1u) << roles[3]->text;
  EXPECT_NE(host.text.find("page token: "), std::string::npos) << host.text;
}

TEST_F(PlantedDlls, TheLoaderTakesOnlyTheSystemFolder) {
  // A DLL of a unique name beside this program: the ordinary search finds it,
  // the loader does not.
  fs::path beside = sys::exePath()->parent_path() / L"heron-planted-only.dll";
  ASSERT_TRUE(CopyFileW((testbin() / L"heronplant.dll").c_str(), beside.c_str(), FALSE));
  fs::path marker = beside;
  marker += L".loaded";
  struct cleanup {
    fs::path a, b;
    ~cleanup() {
      std::error_code ec;
      fs::remove(b, ec);
      fs::remove(a, ec);  // fails while loaded; the prefix is thrown away anyway
    }
  } gone{beside, marker};

  auto missing = win::bindSystem(L"heron-planted-only.dll", {});
  EXPECT_EQ(missing.rfind("heron-planted-only.dll couldn\u2019t be loaded from the system folder: ", 0), 0u) << missing;
  EXPECT_FALSE(sys::exists(marker));
  HMODULE ordinary = LoadLibraryW(L"heron-planted-only.dll");
  EXPECT_TRUE(ordinary) << "the ordinary search takes the program's folder";
  EXPECT_TRUE(sys::exists(marker));
  if (ordinary) FreeLibrary(ordinary);

  // Functions that exist are bound, one that does not is named.
  ULONGLONG(WINAPI * ticks)() = nullptr;
  void (*nothing)() = reinterpret_cast<void (*)()>(1);
  missing = win::bindSystem(L"kernel32.dll", {{"GetTickCount64", &ticks}, {"HeronNoSuchFunction", &nothing}});
  EXPECT_EQ(missing, "HeronNoSuchFunction isn\u2019t available on this system");
  ASSERT_TRUE(ticks);
  EXPECT_GT(ticks(), 0u);
  EXPECT_EQ(nothing, nullptr);

  // The program's own tables are complete here, and come from the system
  // folder (this test program imports crypt32 for its own checks, so that one
  // is not looked at).
  EXPECT_EQ(win::winhttp().missing, "");
  EXPECT_EQ(win::crypt32().missing, "");
  EXPECT_EQ(win::iphlpapi().missing, "");
  wchar_t sysdir[MAX_PATH], path[MAX_PATH];
  UINT n = GetSystemDirectoryW(sysdir, MAX_PATH);
  for (auto* dll : {L"winhttp.dll", L"iphlpapi.dll"}) {
    DWORD len = GetModuleFileNameW(GetModuleHandleW(dll), path, MAX_PATH);
    EXPECT_EQ(_wcsnicmp(path, sysdir, n), 0) << win::narrow(std::wstring(path, len));
  }
}

}  // namespace
}  // namespace heron
