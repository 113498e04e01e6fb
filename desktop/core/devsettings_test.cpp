#include "core/devsettings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#ifdef _WIN32
#include <windows.h>
#include <winternl.h>
#endif

#include "platform/sys.h"
#include "support/tempenv.h"

namespace heron {

// Programs the dashboard starts (the set-up, the companion) inherit its
// environment: the page token must be gone from it once read.
TEST(DevSettings, PageTokenLeavesTheEnvironment) {
  if (!dev::kBuild) GTEST_SKIP() << "not a development build";
  const std::string token(32, 'e');
  test::setEnv("HERON_PAGE_TOKEN", token);
  EXPECT_EQ(dev::takePageToken(), token);
  EXPECT_EQ(sys::env("HERON_PAGE_TOKEN"), "");
  EXPECT_EQ(dev::takePageToken(), "");
}

namespace {

constexpr const char* kChildMark = "HERON_TEST_TOKEN_CHILD";
const std::string kPageTok = "pAgEt0kenSeenNowhere0123456789ab";
const std::string kPetTok = "PeTt0kenSeenNowhereEither98765zy";

#ifdef _WIN32
// The process's own block, where the loader put it; other programs read it
// from there.
const wchar_t* processBlock() {
  auto* params = NtCurrentTeb()->ProcessEnvironmentBlock->ProcessParameters;
  return *reinterpret_cast<wchar_t* const*>(reinterpret_cast<const char*>(params) +
                                            sizeof(RTL_USER_PROCESS_PARAMETERS));
}
size_t blockChars(const wchar_t* b) {
  size_t n = 0;
  while (b[n] || b[n + 1]) n++;
  return n + 2;
}
#endif

// Whether any copy of the environment this process keeps holds s: on Linux
// the block the kernel shows as /proc/PID/environ; on Windows the process
// block (over span characters, for what lies past its end) and the C
// runtime's narrow and wide copies.
bool environHolds(const std::string& s, [[maybe_unused]] size_t span = 0) {
#ifdef _WIN32
  std::wstring w(s.begin(), s.end());
  const wchar_t* b = processBlock();
  std::wstring_view block(b, std::max(span, blockChars(b)));
  if (block.find(w) != block.npos) return true;
  for (char** e = _environ; e && *e; e++)
    if (std::strstr(*e, s.c_str())) return true;
  for (wchar_t** e = _wenviron; e && *e; e++)
    if (std::wcsstr(*e, w.c_str())) return true;
  return false;
#else
  std::ifstream f("/proc/self/environ", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return all.find(s) != std::string::npos;
#endif
}

}  // namespace

// Another program of the same account can read a process's environment as
// it was handed over (/proc/PID/environ, the process block): taking a token
// must leave no byte of it there, nor in the C runtime's copies. The tokens
// must come from a real start, so the test runs itself as the child.
TEST(DevSettings, TakenTokensLeaveNoCopyInTheProcess) {
  if (!dev::kBuild) GTEST_SKIP() << "not a development build";
  if (!sys::env(kChildMark).empty()) {
    size_t span = 0;
#ifdef _WIN32
    span = blockChars(processBlock());
#endif
    ASSERT_TRUE(environHolds(kPageTok) && environHolds(kPetTok)) << "the child was started without the tokens";
    EXPECT_EQ(dev::takePageToken(), kPageTok);
    EXPECT_EQ(dev::takePetPageToken(), kPetTok);
    EXPECT_FALSE(environHolds(kPageTok, span));
    EXPECT_FALSE(environHolds(kPetTok, span));
    EXPECT_EQ(dev::takePageToken(), "");
    return;
  }
  auto exe = sys::exePath();
  ASSERT_TRUE(exe);
  test::setEnv("HERON_PAGE_TOKEN", kPageTok);
  test::setEnv("HERON_PET_PAGE_TOKEN", kPetTok);
  test::setEnv(kChildMark, "1");
  auto out = sys::runCapture(*exe, {"--gtest_filter=DevSettings.TakenTokensLeaveNoCopyInTheProcess"}, 120000);
  test::setEnv("HERON_PAGE_TOKEN", "");
  test::setEnv("HERON_PET_PAGE_TOKEN", "");
  test::setEnv(kChildMark, "");
  ASSERT_TRUE(out) << "the child failed";
  EXPECT_NE(out->find("1 passed, 0 failed"), std::string::npos) << *out;
}

}  // namespace heron
