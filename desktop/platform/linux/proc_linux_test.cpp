#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/sys.h"

namespace heron {
namespace {

namespace fs = std::filesystem;

std::string waitFor(const fs::path& p) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(p);
    std::string s((std::istreambuf_iterator<char>(in)), {});
    if (!s.empty() && s.back() == '\n') return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

TEST(StartDetached, RunsArgumentsVerbatimInItsOwnSession) {
  fs::path out = fs::temp_directory_path() / ("heron-detach-" + std::to_string(getpid()));
  fs::remove(out);
  // A descriptor without close-on-exec must not reach the program.
  int leak = open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  std::string script = "printf '%s|%s|' \"$1\" \"$2\" > \"$3.part\"; "
                       "ps -o sid= -p $$ | tr -d ' ' | tr -d '\\n' >> \"$3.part\"; "
                       "if [ -e /proc/$$/fd/" + std::to_string(leak) + " ]; then echo '|leak' >> \"$3.part\"; "
                       "else echo '|clean' >> \"$3.part\"; fi; mv \"$3.part\" \"$3\"";
  ASSERT_TRUE(sys::startDetached("/bin/sh", {"-c", script, "sh", "a b", "\"q'", out.string()}));
  std::string got = waitFor(out);
  close(leak);
  fs::remove(out);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.substr(0, got.find('|', 6) + 1), "a b|\"q'|");
  EXPECT_NE(got.find("|clean"), std::string::npos) << got;
  EXPECT_EQ(got.find("|" + std::to_string(getsid(0)) + "|"), std::string::npos) << got;
  // Nothing is left for us to reap.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(StartDetached, MissingProgramFails) {
  EXPECT_FALSE(sys::startDetached("/nonexistent/heron", {"--pet"}));
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace heron
