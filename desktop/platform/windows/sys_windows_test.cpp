#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "platform/svcctl.h"
#include "platform/sys.h"
#include "platform/windows/wide.h"

namespace heron::sys {
namespace {

// Sets an environment variable for one scope and puts the old value back.
class scopedEnv {
 public:
  scopedEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(name, buf, 32768);
    had_ = n > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    old_.assign(buf, n);
    SetEnvironmentVariableW(name, value);
  }
  ~scopedEnv() { SetEnvironmentVariableW(name_, had_ ? old_.c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::wstring old_;
  bool had_ = false;
};

TEST(SysWindows, EnvIsUtf8AndGrowsItsBuffer) {
  {
    scopedEnv e(L"HERON_T", L"Z\u00fcrich \u2713");
    EXPECT_EQ(env("HERON_T"), "Z\xC3\xBCrich \xE2\x9C\x93");
  }
  EXPECT_EQ(env("HERON_T"), "");
  std::wstring longValue(5000, L'v');
  scopedEnv e(L"HERON_T", longValue.c_str());
  EXPECT_EQ(env("HERON_T"), std::string(5000, 'v'));
}

// The development build's folders follow the environment; the form the
// release build uses (fromEnv false) answers the system's known folder even
// with the variable pointing elsewhere, since an elevated set-up must not
// let its caller choose where the system service is installed.
TEST(SysWindows, BaseFoldersComeFromTheEnvironmentOnlyWhenAllowed) {
  struct {
    const wchar_t* var;
    folderKind kind;
    const KNOWNFOLDERID& id;
    fs::path (*get)();
  } cases[] = {{L"LOCALAPPDATA", folderKind::localAppData, FOLDERID_LocalAppData, localAppData},
               {L"ProgramData", folderKind::programData, FOLDERID_ProgramData, programData},
               {L"ProgramFiles", folderKind::programFiles, FOLDERID_ProgramFiles, programFiles}};
  for (auto& c : cases) {
    SCOPED_TRACE(win::narrow(c.var));
    PWSTR p = nullptr;
    ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(c.id, KF_FLAG_DEFAULT, nullptr, &p)) && p);
    fs::path system(p);
    CoTaskMemFree(p);
    ASSERT_TRUE(system.is_absolute()) << win::narrow(system.native());
    const fs::path elsewhere(L"C:\\Sp\u00e4ce dir\\x");
    {
      scopedEnv e(c.var, elsewhere.c_str());
      EXPECT_EQ(c.get(), elsewhere);
      EXPECT_EQ(baseFolder(c.kind, true), elsewhere);
      EXPECT_EQ(baseFolder(c.kind, false), system);
    }
    // Unset or empty, the development build falls back to the system's too.
    for (const wchar_t* v : {static_cast<const wchar_t*>(nullptr), L""}) {
      scopedEnv e(c.var, v);
      EXPECT_EQ(c.get(), system);
    }
  }
}

TEST(SysWindows, TempDirHasNoTrailingSeparator) {
  wchar_t cur[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, cur);
  fs::path want = fs::path(cur) / L"t\u00e9mp";
  scopedEnv e(L"TMP", want.c_str());
  EXPECT_EQ(tempDir(), want);
  EXPECT_EQ((tempDir() / L"f.txt").native(), want.native() + L"\\f.txt");
}

TEST(SysWindows, ProcessFacts) {
  auto exe = exePath();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_TRUE(sys::exists(*exe));
  EXPECT_EQ(pid(), int64_t(GetCurrentProcessId()));
  EXPECT_FALSE(hostName().empty());
}

TEST(SysWindows, TunnelDriverIsWintunBesideTheExecutable) {
  fs::path dll = exePath()->parent_path() / L"wintun.dll";
  if (sys::exists(dll)) GTEST_SKIP() << "a wintun.dll already lies beside the test program";
  EXPECT_FALSE(tunnelDriverUsable());
  ASSERT_FALSE(writeFile(dll, "MZ", 0644));
  EXPECT_TRUE(tunnelDriverUsable());
  removeFile(dll);
  EXPECT_FALSE(tunnelDriverUsable());
}

class SysFiles : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    dir = tempDir() / (L"heron-sys-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                       win::widen(::testing::UnitTest::GetInstance()->current_test_info()->name()));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

TEST_F(SysFiles, MakeDirsCreatesParentsAndIsIdempotent) {
  fs::path deep = dir / L"\u00e4" / L"b c" / L"d";
  ASSERT_FALSE(makeDirs(deep, 0700));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_FALSE(makeDirs(deep, 0700));
  ASSERT_FALSE(writeFile(deep / L"f", "x", 0600));
  auto e = makeDirs(deep / L"f" / L"g", 0700);
  ASSERT_TRUE(e);
  EXPECT_NE(e.msg.find("not a directory"), std::string::npos) << e.msg;
}

TEST_F(SysFiles, WriteReadRemove) {
  ASSERT_FALSE(makeDirs(dir, 0700));
  fs::path f = dir / L"caf\u00e9.json";
  EXPECT_FALSE(readFile(f));
  EXPECT_FALSE(sys::exists(f));
  EXPECT_FALSE(removeFile(f));

  std::string binary("a\0b\r\n\xff", 6);
  ASSERT_FALSE(writeFile(f, binary, 0600));
  EXPECT_EQ(readFile(f), binary) << "no text-mode translation";
  ASSERT_FALSE(writeFile(f, "short", 0600));
  EXPECT_EQ(readFile(f), "short") << "a rewrite truncates";
  ASSERT_FALSE(writeFile(f, "", 0600));
  EXPECT_EQ(readFile(f), "");
  EXPECT_TRUE(removeFile(f));
  EXPECT_FALSE(sys::exists(f));

  auto e = writeFile(dir / L"missing" / L"f", "x", 0600);
  ASSERT_TRUE(e);
  EXPECT_NE(e.msg.find("missing"), std::string::npos) << e.msg;
  EXPECT_EQ(e.msg.find('\n'), std::string::npos) << e.msg;
}

TEST_F(SysFiles, AtomicWriteReplacesEvenWhileAReaderHoldsTheFile) {
  ASSERT_FALSE(makeDirs(dir, 0700));
  fs::path f = dir / L"tunnel.json";
  ASSERT_FALSE(writeFileAtomic(f, "old", 0600));
  EXPECT_EQ(readFile(f), "old");
  // A reader holding the file open for a moment delays the replace, never loses it.
  HANDLE h = CreateFileW(f.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::thread reader([h] {
    Sleep(60);
    CloseHandle(h);
  });
  EXPECT_FALSE(writeFileAtomic(f, "new", 0600));
  reader.join();
  EXPECT_EQ(readFile(f), "new");
  EXPECT_FALSE(sys::exists(dir / L"tunnel.json.tmp"));

  ASSERT_FALSE(writeFileAtomic(f, "next", 0600, ".part"));
  EXPECT_EQ(readFile(f), "next");
  EXPECT_FALSE(sys::exists(dir / L"tunnel.json.part"));

  // Renaming over a folder fails, and the temporary file does not linger.
  ASSERT_FALSE(makeDirs(dir / L"sub", 0700));
  EXPECT_TRUE(writeFileAtomic(dir / L"sub", "x", 0600));
  EXPECT_FALSE(sys::exists(dir / L"sub.tmp"));
}

TEST(SysWindows, RunCaptureGivesStandardOutputOnlyOnSuccess) {
  fs::path cmd = fs::path(_wgetenv(L"SystemRoot") ? _wgetenv(L"SystemRoot") : L"C:\\windows") / L"system32" / L"cmd.exe";
  auto out = runCapture(cmd, {"/c", "echo one& echo err 1>&2& echo two"});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "one\r\ntwo\r\n");  // bytes as written, stderr left out
  EXPECT_FALSE(runCapture(cmd, {"/c", "echo partial& exit 3"}));
  EXPECT_FALSE(runCapture(L"C:\\nonexistent\\program.exe", {}));
  auto start = GetTickCount64();
  EXPECT_FALSE(runCapture(cmd, {"/c", "for /l %i in (0,0,1) do @rem"}, 300));  // never ends by itself
  EXPECT_LT(GetTickCount64() - start, 5000u);
}

// A child that starts a program of its own holding the pipe (a copy of this
// test program waiting for ever), prints that program's id and then ends, or
// with HERON_TEST_CHILD_STAYS waits for ever too. Both must be gone once
// runCapture answers: at the child's end or at the limit.
TEST(SysWindows, RunCaptureEndsWhatTheChildStartedToo) {
  struct row {
    const wchar_t* stays;
    int limitMs;
    bool answers;
  };
  for (auto [stays, limitMs, answers] : {row{L"", 20000, true}, row{L"1", 3000, false}}) {
    SCOPED_TRACE(stays[0] ? "the child never ends" : "the child ends");
    scopedEnv env(L"HERON_TEST_CHILD_STAYS", stays);
    auto start = GetTickCount64();
    auto out = runCapture(*exePath(), {"--gtest_also_run_disabled_tests", "--gtest_filter=SysWindows.DISABLED_StartsAHolder"},
                          limitMs);
    EXPECT_LT(GetTickCount64() - start, ULONGLONG(limitMs) + 5000) << "the pipe held it past its limit";
    EXPECT_EQ(out.has_value(), answers);
    // Past the limit the answer is nullopt, so the child also leaves the
    // holder's id in a file.
    DWORD holder = 0;
    if (out) {
      auto at = out->find("holder ");
      ASSERT_NE(at, std::string::npos) << *out;
      holder = DWORD(std::stoul(out->substr(at + 7)));
    } else {
      holder = DWORD(std::stoul(sys::readFile(tempDir() / L"heron-holder.txt").value_or("0")));
    }
    ASSERT_NE(holder, 0u);
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, holder);
    if (h) {
      EXPECT_EQ(WaitForSingleObject(h, 3000), WAIT_OBJECT_0) << "the program the child started outlived runCapture";
      TerminateProcess(h, 1);
      CloseHandle(h);
    }
    removeFile(tempDir() / L"heron-holder.txt");
  }
}

// Run by the test above only.
TEST(SysWindows, DISABLED_StartsAHolder) {
  std::wstring self = exePath()->native();
  std::wstring cmd = L"\"" + self + L"\" --gtest_also_run_disabled_tests --gtest_filter=SysWindows.DISABLED_WaitsForEver";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = si.hStdError = GetStdHandle(STD_OUTPUT_HANDLE);
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(self.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                             &pi));
  std::printf("holder %lu\n", pi.dwProcessId);
  std::fflush(stdout);
  ASSERT_FALSE(writeFile(tempDir() / L"heron-holder.txt", std::to_string(pi.dwProcessId), 0600));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  if (!env("HERON_TEST_CHILD_STAYS").empty()) Sleep(INFINITE);
}

// A program that never ends by itself: the holder above, and run.sh's check
// that a hung step fails by name within its limit.
TEST(SysWindows, DISABLED_WaitsForEver) { Sleep(INFINITE); }

TEST(SysWindows, WifiReportIsNetshFromTheSystemFolder) {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  auto r = wifiReporter();
  EXPECT_EQ(r.exe, fs::path(std::wstring(dir, n)) / L"netsh.exe");
  EXPECT_EQ(r.args, (std::vector<std::string>{"wlan", "show", "interfaces"}));
}

// A reader in a folder the user can write takes only a plain file of bounded
// size; a FIFO seen through Z: (planted by run.sh) is refused at once.
TEST_F(SysFiles, FolderReadTakesOnlyABoundedPlainFile) {
  ASSERT_FALSE(makeDirs(dir / L"sub", 0700));
  ASSERT_FALSE(writeFile(dir / L"plain", "12345", 0600));
  auto f = folder::open(dir);
  ASSERT_TRUE(f) << f.error().msg;
  struct {
    const char* name;
    size_t limit;
    std::optional<std::string> want;
  } cases[] = {
      {"plain", 5, "12345"}, {"plain", 4, std::nullopt}, {"sub", 100, std::nullopt},
      {"missing", 100, std::nullopt}, {"..\\plain", 100, std::nullopt}, {"plain:stream", 100, std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(f->read(c.name, c.limit), c.want) << c.name << " limit " << c.limit;

  std::string plant = env("HERON_PLANT");
  if (plant.empty()) return;
  for (const wchar_t* kind : {L"fifo", L"device"}) {
    fs::path d = fs::path(win::widen(plant)) / kind;
    if (!sys::exists(d)) continue;
    auto pf = folder::open(d);
    ASSERT_TRUE(pf) << pf.error().msg;
    auto read = std::async(std::launch::async, [&] { return pf->read("tunnel-spec.json", 4096); });
    ASSERT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "blocked on the " << win::narrow(kind);
    EXPECT_FALSE(read.get()) << win::narrow(kind);
  }
}

// An oversize spec of the owner's may still carry its key: it goes with the refusal.
TEST_F(SysFiles, TakeRemovesAnOwnersOversizeFile) {
  ASSERT_FALSE(makeDirs(dir, 0700));
  ASSERT_FALSE(writeFile(dir / L"big", "0123456789", 0600));
  auto f = folder::open(dir, true);
  ASSERT_TRUE(f) << f.error().msg;
  auto got = f->take("big", svc::currentAccount(), 9);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().why, folder::refused::tooLarge);
  EXPECT_FALSE(f->has("big"));
}

// The elevated set-up's way to a folder the user named: each folder from the
// drive's root opened as itself.
TEST_F(SysFiles, WholePathOpensFolderByFolder) {
  ASSERT_FALSE(makeDirs(dir / L"a" / L"b", 0700));
  ASSERT_FALSE(writeFile(dir / L"file", "x", 0600));
  struct {
    fs::path p;
    bool opens;
  } cases[] = {
      {dir / L"a" / L"b", true},     {dir / L"." / L"a", true},         {dir / L"a" / L".." / L"a", false},
      {dir / L"file", false},        {dir / L"file" / L"x", false},     {dir / L"missing", false},
      {L"relative\\a", false},       {dir.root_path(), false},
  };
  for (auto& c : cases) {
    auto f = folder::openWhole(c.p);
    EXPECT_EQ(bool(f), c.opens) << win::narrow(c.p.native()) << (f ? "" : ": " + f.error().msg);
    if (f) {
      EXPECT_FALSE(f->create("made", "x", 0600));
      EXPECT_TRUE(f->remove("made"));
    }
  }
  auto made = folder::openWhole(dir / L"new" / L"deeper", true);
  EXPECT_TRUE(made) << made.error().msg;
  EXPECT_TRUE(fs::is_directory(dir / L"new" / L"deeper"));
}

}  // namespace
}  // namespace heron::sys
