// Taking the tunnel's spec file while a scanner holds it for a moment.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/svcctl.h"
#include "platform/sys.h"
#include "support/tempenv.h"

namespace heron::sys {
namespace {

using namespace std::chrono_literals;

// An antivirus opens a new file without sharing, or locks part of it, and
// lets go after a while: a short hold is waited out, a long one refused.
TEST(SysFolderTake, WaitsOutAScannerThatHoldsTheFileBriefly) {
  enum hold { exclusive, locked };
  struct {
    const char* name;
    hold how;
    std::chrono::milliseconds for_;
    bool taken;
  } cases[] = {
      {"opened without sharing, briefly", exclusive, 300ms, true},
      {"a range locked, briefly", locked, 300ms, true},
      {"opened without sharing, for long", exclusive, 3000ms, false},
  };
  const std::string me = svc::currentAccount();
  for (auto& c : cases) {
    test::tempProfile tp;
    fs::path dir = tp.root / L"programdata" / L"HeronVPN";
    ASSERT_FALSE(writeFile(dir / L"tunnel-spec.json", "{\"a\":1}", 0600));
    HANDLE h = CreateFileW((dir / L"tunnel-spec.json").c_str(), GENERIC_READ | GENERIC_WRITE,
                           c.how == exclusive ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.name;
    OVERLAPPED at{};
    if (c.how == locked) ASSERT_TRUE(LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 4, 0, &at)) << c.name;
    std::jthread release([&] {
      std::this_thread::sleep_for(c.for_);
      if (c.how == locked) UnlockFileEx(h, 0, 4, 0, &at);
      CloseHandle(h);
    });

    auto f = folder::open(dir, true);
    ASSERT_TRUE(f) << f.error().msg;
    auto got = f->take("tunnel-spec.json", me, 4096);
    if (c.taken) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().detail;
      EXPECT_EQ(*got, "{\"a\":1}") << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().why, folder::refused::unreadable) << c.name;
    }
    release.join();
    EXPECT_EQ(f->has("tunnel-spec.json"), !c.taken) << c.name;
  }
}

}  // namespace
}  // namespace heron::sys
