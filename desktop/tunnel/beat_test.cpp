#include "tunnel/beat.h"

#include <gtest/gtest.h>

#include <filesystem>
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
  struct Case {
    int64_t age;
    std::string error;
    bool live;
  } cases[] = {
      {0, "", true},  {5, "", true},       {6, "", false},       {-30, "", true},
      {0, "x", false}, {-30, "no key", false}, {1000, "", false},
  };
  for (auto& c : cases) {
    beat b{4242, "fra-1", kNow - 100, kNow - c.age, c.error, "", 10, 20, kNow - 50};
    writeBeat(b, file);
    auto [got, live] = readBeatAt(file, kNow);
    EXPECT_EQ(live, c.live) << c.age << " " << c.error;
    EXPECT_EQ(got, b);
  }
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

}  // namespace
}  // namespace heron
