#include "tunnel/beat.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/asuser.h"
#endif

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <random>

#include "platform/sys.h"

namespace heron {
namespace {

namespace fs = std::filesystem;

struct Beat : ::testing::Test {
  fs::path dir, file;
  void SetUp() override {
    dir = fs::temp_directory_path() / ("heron-beat-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    file = dir / "tunnel.json";
  }
  void TearDown() override { fs::remove_all(dir); }
  void put(const std::string& text) { ASSERT_FALSE(sys::writeFile(file, text, 0600)); }
};

const int64_t kNow = 1'800'000'000;

TEST_F(Beat, LiveRule) {
  // A clock a little ahead still counts; far ahead or at the edges of the
  // range is a planted value, not a running tunnel.
  struct Case {
    int64_t at;
    std::string error;
    bool live;
  } cases[] = {
      {kNow, "", true},       {kNow - 5, "", true},     {kNow - 6, "", false},    {kNow + 3, "", true},
      {kNow + 5, "", true},   {kNow + 6, "", false},    {kNow + 30, "", false},   {kNow - 1000, "", false},
      {INT64_MAX, "", false}, {INT64_MIN, "", false},   {INT64_MIN + 1, "", false}, {0, "", false},
      {kNow, "x", false},     {kNow + 3, "no key", false},
  };
  for (auto& c : cases) {
    beat b{4242, "fra-1", kNow - 100, c.at, c.error, "", 10, 20, kNow - 50};
    writeBeat(b, file);
    auto [got, live] = readBeatAt(file, kNow);
    EXPECT_EQ(live, c.live) << c.at << " " << c.error;
    EXPECT_EQ(got, b);
  }
  // And when the reader's own clock sits at the edges.
  writeBeat(beat{.Beat = INT64_MIN}, file);
  EXPECT_FALSE(readBeatAt(file, INT64_MAX).second);
  writeBeat(beat{.Beat = INT64_MAX}, file);
  EXPECT_FALSE(readBeatAt(file, INT64_MIN).second);
}

TEST_F(Beat, ExactTextAndNoTmpLeft) {
  writeBeat({7, "fra-1", 100, 200, "", "mtu 1420; up", 1, 2, 150}, file);
  EXPECT_EQ(sys::readFile(file).value_or(""),
            R"({"pid":7,"server":"fra-1","since":100,"beat":200,"notes":"mtu 1420; up","rx":1,"tx":2,"hs":150})");
  writeBeat({7, "", 0, 200, "no route", "", 0, 0, 0}, file);
  EXPECT_EQ(sys::readFile(file).value_or(""),
            R"({"pid":7,"server":"","since":0,"beat":200,"error":"no route","rx":0,"tx":0,"hs":0})");
  EXPECT_FALSE(fs::exists(dir / "tunnel.json.tmp"));
#ifndef _WIN32
  // Readable by the folder's group: the allowed user reads what root writes.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
#endif
}

TEST_F(Beat, FailedWriteLeavesPreviousOrNothing) {
  auto missing = dir / "gone" / "tunnel.json";
  writeBeat({1, "a", 1, kNow, "", "", 0, 0, 0}, missing);
  EXPECT_FALSE(fs::exists(missing.parent_path()));

  beat first{1, "a", 1, kNow, "", "", 5, 5, 0};
  writeBeat(first, file);
  // A folder where the .tmp file must go makes the write fail.
  fs::create_directory(dir / "tunnel.json.tmp");
  writeBeat({2, "b", 2, kNow, "", "", 9, 9, 0}, file);
  EXPECT_EQ(readBeatAt(file, kNow).first, first);
}

TEST_F(Beat, UnreadableOrUndecodableIsNotLive) {
  auto [none, noneLive] = readBeatAt(file, kNow);
  EXPECT_EQ(none, beat{});
  EXPECT_FALSE(noneLive);

  std::string good = R"({"pid":7,"server":"fra-1","since":100,"beat":)" + std::to_string(kNow) + R"(,"rx":1,"tx":2,"hs":3})";
  for (std::string text : {std::string(""), std::string("{"), good.substr(0, good.size() - 2), std::string("[]"),
                           std::string("null"), std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10)}) {
    put(text);
    auto [b, live] = readBeatAt(file, kNow);
    EXPECT_FALSE(live) << text;
    EXPECT_EQ(b, beat{}) << text;
  }

  // A wrong-typed member: the rest is still decoded, but the tunnel is not live.
  put(R"({"pid":7,"server":"fra-1","since":"100","beat":)" + std::to_string(kNow) + R"(,"rx":1,"tx":2,"hs":3})");
  auto [b, live] = readBeatAt(file, kNow);
  EXPECT_FALSE(live);
  EXPECT_EQ(b.Server, "fra-1");
  EXPECT_EQ(b.Since, 0);
  EXPECT_EQ(b.RX, 1);

  put(R"({"beat":)" + std::to_string(kNow) + R"(,"error":5})");
  EXPECT_FALSE(readBeatAt(file, kNow).second);
}

#ifndef _WIN32
// What the user plants at the name reads as no heartbeat, and at once: a FIFO
// would otherwise hold every reader (the page's poll, the disconnect) for good.
TEST_F(Beat, PlantedFifoOrLinkReadsAsNoneAtOnce) {
  const fs::path live = dir / "elsewhere.json";
  writeBeat({7, "fra-1", 100, kNow, "", "", 1, 2, 150}, live);
  ASSERT_TRUE(readBeatAt(live, kNow).second);
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0666), 0); }},
      {"link to a live heartbeat", [&] { ASSERT_EQ(symlink(live.c_str(), file.c_str()), 0); }},
      {"folder reached through a link",
       [&] {
         fs::create_directory(dir / "real");
         writeBeat({7, "fra-1", 100, kNow, "", "", 1, 2, 150}, dir / "real" / "tunnel.json");
         ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "via").c_str()), 0);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    c.plant();
    const fs::path at = std::string(c.name).starts_with("folder") ? dir / "via" / "tunnel.json" : file;
    auto read = std::async(std::launch::async, [&] { return readBeatAt(at, kNow); });
    if (read.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
      ADD_FAILURE() << "the read waits on what was planted";
      // A writer's open and close lets a blocked reader go.
      int w = open(file.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) close(w);
    }
    auto [b, isLive] = read.get();
    EXPECT_FALSE(isLive);
    EXPECT_EQ(b, beat{});
  }
}

// Only the service, as root, writes the heartbeat: one that another account
// put in the folder (where the allowed user may write) is no running tunnel.
TEST_F(Beat, BeatOfAnotherOwnerIsNotLive) {
  ASSERT_EQ(geteuid(), 0u) << "needs root to write as another account";
  ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
  const beat planted{4242, "fra-1", kNow - 100, kNow, "", "", 123456, 1, kNow - 2};
  ASSERT_EQ(test::inChildAs(65534, 65534, [&] {
              writeBeat(planted, file);
              return std::string("written");
            }),
            "written");
  struct stat fst {};
  ASSERT_EQ(lstat(file.c_str(), &fst), 0);
  ASSERT_EQ(fst.st_uid, 65534u);
  auto [b, live] = readBeatAt(file, kNow);
  EXPECT_FALSE(live);
  EXPECT_EQ(b, beat{});

  // The same heartbeat from the service is live.
  fs::remove(file);
  writeBeat(planted, file);
  EXPECT_TRUE(readBeatAt(file, kNow).second);
}
#endif

}  // namespace
}  // namespace heron
