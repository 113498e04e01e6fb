// Runs the real HeronVPN.exe (path in HERON_EXE, set by tests/windows/run.sh).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/sys.h"
#include "platform/windows/wide.h"
#include "windows/child.h"

namespace heron {
namespace {

namespace fs = std::filesystem;

struct runResult {
  DWORD code = 0;
  std::string output;  // stdout and stderr together
};

std::wstring heronExe() {
  auto exe = sys::env("HERON_EXE");
  return win::widen(exe);
}

std::wstring quoted(const std::wstring& s) {
  if (!s.empty() && s.find_first_of(L" \t\"") == std::wstring::npos) return s;
  std::wstring q = L"\"";
  for (wchar_t c : s) {
    if (c == L'"') q += L'\\';
    q += c;
  }
  return q + L"\"";
}

// This process's environment with TEMP and TMP pointed at tmp, so the child's
// temporary folder is one the test owns.
std::wstring envWithTemp(const fs::path& tmp) {
  std::wstring block;
  wchar_t* env = GetEnvironmentStringsW();
  for (const wchar_t* p = env; *p; p += wcslen(p) + 1) {
    std::wstring_view v(p);
    if (_wcsnicmp(p, L"TEMP=", 5) == 0 || _wcsnicmp(p, L"TMP=", 4) == 0) continue;
    block.append(v).push_back(L'\0');
  }
  FreeEnvironmentStringsW(env);
  for (const wchar_t* name : {L"TEMP=", L"TMP="}) block.append(name).append(tmp.native()).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// Runs HeronVPN.exe to its end (at most 60 s, then its whole tree is ended
// and the test fails); whatever it started must have ended with it.
runResult run(const std::vector<std::wstring>& args, const fs::path& tmp) {
  runResult r;
  std::vector<std::wstring> quotedArgs;
  std::string shown = "HeronVPN.exe";
  for (auto& a : args) {
    quotedArgs.push_back(quoted(a));
    shown += " " + win::narrow(a);
  }
  test::child c(shown, heronExe(), quotedArgs, envWithTemp(tmp), {.inExeFolder = false});
  if (!c.proc) {
    ADD_FAILURE() << "CreateProcessW " << shown << ": " << win::errorText(GetLastError());
    return r;
  }
  c.finish(60000);
  auto left = c.leftovers();
  EXPECT_TRUE(left.empty()) << shown << " ended, leaving running what it started: " << test::joined(left);
  r.code = c.code;
  r.output = c.text;
  return r;
}

// What Wine (or the C runtime) says when a program dies of a fault: the exit
// code after a crash is 0 or 5 at random there, so the output is the proof.
bool crashed(const std::string& output) {
  return output.find("Unhandled") != std::string::npos || output.find("terminate") != std::string::npos ||
         output.find("abnormal program termination") != std::string::npos;
}

class Exe : public ::testing::Test {
 protected:
  fs::path tmp;
  fs::path errFile;

  void SetUp() override {
    ASSERT_FALSE(heronExe().empty()) << "set HERON_EXE to the path of HeronVPN.exe";
    ASSERT_TRUE(sys::exists(heronExe())) << win::narrow(heronExe());
    tmp = sys::tempDir() / (L"heron-exe-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            win::widen(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    ASSERT_FALSE(sys::makeDirs(tmp, 0700));
    errFile = tmp / L"heronvpn-setup-error.txt";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }
};

TEST_F(Exe, SetUpFailureIsReportedThroughTheErrorFileAndCode1) {
  // A stale file from an earlier run, longer than the new message and with a line end.
  ASSERT_FALSE(sys::writeFile(errFile, std::string(300, 'z') + "\r\n", 0644));
  auto r = run({L"--install", L"not-a-sid"}, tmp);
  EXPECT_EQ(r.code, 1u) << r.output;
  auto text = sys::readFile(errFile);
  ASSERT_TRUE(text) << "no set-up error file in the child's temporary folder";
  EXPECT_EQ(*text, "bad account id");
  EXPECT_EQ(r.output, "") << "the set-up role shows nothing of its own";
}

TEST_F(Exe, ServiceStartedByHandExits1) {
  auto r = run({L"--service"}, tmp);
  EXPECT_EQ(r.code, 1u) << r.output;
  EXPECT_EQ(r.output.find("dashboard"), std::string::npos) << r.output;
  EXPECT_FALSE(sys::exists(errFile));
}

// Signed out (this prefix has no account), both companion starts end at
// once with 0 and say why in pet.log; --pet-on switched the companion on first.
TEST_F(Exe, CompanionRoleSignedOut) {
  // The first program of a prefix to ask for the screen makes Wine start its
  // desktop process, which may keep that program's output pipe open; this
  // process asks first.
  (void)GetSystemMetrics(SM_CXSCREEN);
  fs::path local = sys::localAppData() / L"HeronVPN";
  for (auto arg : {L"--pet", L"--pet-on"}) {
    sys::removeFile(local / L"pet.json");
    auto r = run({arg}, tmp);
    EXPECT_EQ(r.code, 0u) << r.output;
    EXPECT_FALSE(crashed(r.output)) << r.output;
    auto log = sys::readFile(local / L"pet.log").value_or("");
    EXPECT_TRUE(log.ends_with(" the setting is off or you are signed out")) << win::narrow(arg) << ": " << log;
    auto place = sys::readFile(local / L"pet.json");
    EXPECT_EQ(place.has_value() && place->find("\"On\":true") != std::string::npos, std::wstring(arg) == L"--pet-on")
        << win::narrow(arg) << ": " << place.value_or("(no pet.json)");
  }
  sys::removeFile(local / L"pet.json");
}

TEST_F(Exe, EverythingElseOpensTheDashboard) {
  const std::vector<std::vector<std::wstring>> cases = {
      {}, {L"--install"}, {L"--service", L"x"}, {L"--pet", L"x"}, {L"--PET"}, {L"--install", L"S-1", L"x"}};
  for (auto& args : cases) {
    std::string shown;
    for (auto& a : args) shown += " " + win::narrow(a);
    auto r = run(args, tmp);
    EXPECT_EQ(r.code, 0u) << shown << ": " << r.output;
    EXPECT_NE(r.output.find("dashboard window"), std::string::npos) << shown << ": " << r.output;
  }
  EXPECT_FALSE(sys::exists(errFile)) << "a dashboard start must not run the set-up";
}

// No window can be made here (no WebView2 loader beside it), so the dashboard
// ends right after starting its background tasks: 20 starts, four at a time,
// each must end with 0 and without a fault.
TEST_F(Exe, DashboardWithoutAWindowEndsCleanlyEveryTime) {
  for (int round = 0; round < 5; round++) {
    std::vector<std::thread> ts;
    std::vector<runResult> rs(4);
    for (int i = 0; i < 4; i++) ts.emplace_back([&, i] { rs[size_t(i)] = run({}, tmp); });
    for (auto& t : ts) t.join();
    for (auto& r : rs) {
      EXPECT_EQ(r.code, 0u) << r.output;
      EXPECT_FALSE(crashed(r.output)) << r.output;
      EXPECT_NE(r.output.find("dashboard window"), std::string::npos) << r.output;
    }
  }
}

}  // namespace
}  // namespace heron
