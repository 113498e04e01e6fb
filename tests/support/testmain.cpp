#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include "core/roles.h"
#include "core/state.h"
#include "platform/seal.h"
#include "platform/sys.h"

// `--seal IN OUT` / `--open IN OUT`: one DPAPI step on a file, so the harness
// can carry a blob from one Wine prefix (one "user") to another. Prints its
// own result line, since exit codes after a crash are not trustworthy.
static int sealStep(bool protect, const char* in, const char* out) {
  const char* what = protect ? "seal" : "open";
  auto data = heron::sys::readFile(in);
  if (!data) {
    std::printf("%s: failed: cannot read %s\n", what, in);
    return 2;
  }
  auto r = heron::dpapi(*data, protect);
  if (!r) {
    std::printf("%s: failed: %s\n", what, r.error().c_str());
    return 1;
  }
  if (auto e = heron::sys::writeFile(out, *r, 0600)) {
    std::printf("%s: failed: %s\n", what, e.msg.c_str());
    return 2;
  }
  std::printf("%s: ok\n", what);
  return 0;
}
#endif

// Prints a closing line of its own: under Wine the exit code is not trustworthy.
int main(int argc, char** argv) {
#ifdef _WIN32
  if (argc == 4 && (std::strcmp(argv[1], "--seal") == 0 || std::strcmp(argv[1], "--open") == 0)) {
    int rc = sealStep(argv[1][2] == 's', argv[2], argv[3]);
    std::fflush(stdout);
    return rc;
  }
  // `--service`: the tunnel service role, for a set-up test that installs
  // this program in place of HeronVPN.exe.
  if (argc == 2 && std::strcmp(argv[1], "--service") == 0) {
    heron::A();
    return heron::runRole(heron::role::service, {"--service"});
  }
#endif
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  auto* u = ::testing::UnitTest::GetInstance();
  std::printf("%d passed, %d failed, %d skipped\n", u->successful_test_count(), u->failed_test_count(),
              u->skipped_test_count());
  std::fflush(stdout);
  return rc;
}
