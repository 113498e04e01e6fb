#include "tunnel/wireguard/replay.h"

#include <gtest/gtest.h>

#include <vector>

namespace heron::wg {
namespace {

constexpr uint64_t kLimit = ~uint64_t(0) - (uint64_t(1) << 13);  // REJECT_AFTER_MESSAGES
constexpr uint64_t W = replayWindow::kWindow;

// Feeds counters in order; each step gives whether it was taken. fresh and
// mark must always agree for a packet arriving alone.
std::vector<bool> feed(replayWindow& w, std::initializer_list<uint64_t> ctrs) {
  std::vector<bool> got;
  for (auto c : ctrs) {
    bool f = w.fresh(c, kLimit);
    bool m = w.mark(c, kLimit);
    EXPECT_EQ(f, m) << c;
    got.push_back(m);
  }
  return got;
}

TEST(WgReplay, TakesEachCounterOnceInsideTheWindow) {
  struct row {
    const char* name;
    std::initializer_list<uint64_t> in;
    std::vector<bool> want;
  } rows[] = {
      {"in order", {0, 1, 2, 3}, {true, true, true, true}},
      {"duplicate", {0, 1, 1, 0}, {true, true, false, false}},
      {"reordered inside", {5, 2, 4, 3, 0, 1, 2}, {true, true, true, true, true, true, false}},
      {"a jump, then the gap filled", {0, 100, 50, 99, 100}, {true, true, true, true, false}},
      {"edge of the window", {W + 10, 10, 9}, {true, true, false}},
      {"far jump clears everything", {1, 3 * W, 1, 3 * W - W, 3 * W - W - 1}, {true, true, false, true, false}},
      {"limit", {kLimit - 1, kLimit, ~uint64_t(0)}, {true, false, false}},
  };
  for (auto& r : rows) {
    replayWindow w;
    EXPECT_EQ(feed(w, r.in), r.want) << r.name;
  }
}

TEST(WgReplay, AWindowOfAtLeast2048Survives64BitBlockWraps) {
  replayWindow w;
  // Every counter once, each block reordered back to front, over many ring turns.
  for (uint64_t base = 0; base < 40 * W; base += 4096)
    for (uint64_t i = 4096; i-- > 0;) ASSERT_TRUE(w.mark(base + i, kLimit)) << base + i;
  uint64_t top = 40 * W - 1;
  for (uint64_t back : {uint64_t(0), uint64_t(1), uint64_t(2047), W}) EXPECT_FALSE(w.fresh(top - back, kLimit)) << back;
  EXPECT_FALSE(w.fresh(top - W - 1, kLimit));
  // A packet held back by 2048 slots is still taken.
  replayWindow v;
  ASSERT_TRUE(v.mark(5000, kLimit));
  EXPECT_TRUE(v.fresh(5000 - 2048, kLimit));
  EXPECT_TRUE(v.mark(5000 - 2048, kLimit));
}

}  // namespace
}  // namespace heron::wg
