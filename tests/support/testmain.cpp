#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

namespace {

// A skip whose reason starts with this is a limit of every machine of this
// kind (Wine's DPAPI, say), not of this one's set-up: said, never counted.
constexpr std::string_view kLimit = "not run here: ";

struct skipped {
  std::string name, why;
  bool limit;
};

std::vector<skipped> skippedTests() {
  std::vector<skipped> out;
  auto* u = ::testing::UnitTest::GetInstance();
  for (int i = 0; i < u->total_test_suite_count(); i++) {
    auto* suite = u->GetTestSuite(i);
    for (int j = 0; j < suite->total_test_count(); j++) {
      auto* t = suite->GetTestInfo(j);
      if (!t->should_run() || !t->result()->Skipped()) continue;
      std::string why;
      for (int k = 0; k < t->result()->total_part_count(); k++)
        if (t->result()->GetTestPartResult(k).skipped()) why = t->result()->GetTestPartResult(k).message();
      bool limit = why.starts_with(kLimit);
      if (limit) why.erase(0, kLimit.size());
      out.push_back({std::string(suite->name()) + "." + t->name(), why, limit});
    }
  }
  return out;
}

void append(const char* var, const std::string& line) {
#ifndef _WIN32  // a Unix path, which a program under Wine cannot open as such
  if (const char* path = std::getenv(var); path && *path)
    if (FILE* f = std::fopen(path, "a")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
#else
  (void)var;
  (void)line;
#endif
}

}  // namespace

// Prints a closing line of its own: under Wine the exit code is not
// trustworthy. Under CI (CI=true) a test that could not run here fails.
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
  const char* ci = std::getenv("CI");
  const bool underCI = ci && std::strcmp(ci, "true") == 0;
  int failed = u->failed_test_count(), skips = 0;
  for (auto& s : skippedTests()) {
    std::string line = s.name + " (" + s.why + ")";
    if (s.limit) {
      // The Windows harness says these once (tests/windows/run.sh).
      std::printf("not here: %s\n", line.c_str());
      append("HERON_LIMITS", "heron tests: " + line);
    } else if (underCI) {
      std::printf("FAILED: cannot run under CI: %s\n", line.c_str());
      failed++;
      rc = 1;
    } else {
      std::printf("skipped: %s\n", line.c_str());
      append("HERON_SKIPS", "heron tests: " + line);
      skips++;
    }
  }
  std::printf("%d passed, %d failed, %d skipped\n", u->successful_test_count(), failed, skips);
  std::fflush(stdout);
  return rc;
}
