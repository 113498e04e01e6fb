/*
 * Tests of day arithmetic and of the usage table. They check how counter readings become daily
 * totals, when the file is written and pruned, how duplicate and damaged files load, and that a
 * process that never loaded the file leaves it alone. Each test builds its state in a fresh
 * temporary directory, and times are built from local fields so the day texts hold in any time
 * zone.
 */
#include "measure/usage.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <random>

#include "core/state.h"
#include "platform/sys.h"

namespace heron {
namespace {

namespace fs = std::filesystem;

// A local moment, so day texts do not depend on the machine's time zone.
int64_t at(int y, int mo, int d, int h = 12, int mi = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  // -1 lets mktime decide whether daylight saving applies.
  tm.tm_isdst = -1;
  return int64_t(std::mktime(&tm));
}

struct Usage : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    // A random directory name keeps runs from sharing files.
    dir = fs::temp_directory_path() / ("heron-usage-" + std::to_string(std::random_device{}()));
    paths p;
    p.local = dir / "HeronVPN";
    p.usage = p.local / "usage.json";
    p.sessions = p.local / "sessions.json";
    resetApp(p);
  }
  void TearDown() override { fs::remove_all(dir); }

  void put(const std::string& text) {
    fs::create_directories(A().P.local);
    // writeFile gives a false value on success, so this checks the write went through.
    ASSERT_FALSE(sys::writeFile(A().P.usage, text, 0600));
  }
  // The file's days, whatever their order.
  std::map<std::string, std::pair<int64_t, int64_t>> fileDays() {
    std::map<std::string, std::pair<int64_t, int64_t>> out;
    auto j = parseJson(sys::readFile(A().P.usage).value_or(""));
    EXPECT_TRUE(j.is_array());
    if (j.is_array())
      for (auto& e : j) out[e.at("day").get<std::string>()] = {e.at("down").get<int64_t>(), e.at("up").get<int64_t>()};
    return out;
  }
};

// Covers the last and first minutes of a day, 60 days back across a year end, one day back into a
// leap February, and an offset of zero.
TEST(UsageDays, CalendarArithmetic) {
  EXPECT_EQ(localDay(at(2026, 3, 7)), "2026-03-07");
  EXPECT_EQ(localDay(at(2026, 3, 7, 23, 59)), "2026-03-07");
  EXPECT_EQ(localDay(at(2026, 3, 8, 0, 1)), "2026-03-08");
  EXPECT_EQ(localDayBefore(at(2027, 1, 1), 60), "2026-11-02");
  EXPECT_EQ(localDayBefore(at(2028, 3, 1), 1), "2028-02-29");
  EXPECT_EQ(localDayBefore(at(2026, 3, 7), 0), "2026-03-07");
}

TEST_F(Usage, NoFileGivesSevenZeroDaysEndingToday) {
  loadUsage();
  auto w = lastWeek(at(2026, 3, 2));
  ASSERT_EQ(w.size(), 7u);
  const char* days[] = {"2026-02-24", "2026-02-25", "2026-02-26", "2026-02-27", "2026-02-28", "2026-03-01", "2026-03-02"};
  for (int i = 0; i < 7; i++) EXPECT_EQ(w[i], (dayUse{days[i], 0, 0}));
  EXPECT_FALSE(fs::exists(A().P.usage));
}

// Traces noteUsage's cases. When rx falls from 7000 to 3000, the full 3000 and 1300 are added,
// giving 10,000 and 2,500. When tx falls to 1000 the full values of both are added, giving 13,500
// and 3,500. After since 0, the same session counts whole again, giving 17,000 and 4,500.
TEST_F(Usage, CountsIncrementsOfHeartbeatCounters) {
  loadUsage();
  const int64_t now = at(2026, 3, 2);
  struct Step {
    int64_t since, rx, tx;
    int64_t down, up;  // today's totals afterwards
    bool writes;
  } steps[] = {
      {0, 0, 0, 0, 0, false},
      {100, 5000, 1200, 5000, 1200, true},
      {100, 7000, 1200, 7000, 1200, true},      // +2000 / +0
      {100, 7000, 1200, 7000, 1200, false},     // unchanged
      {100, 3000, 1300, 10000, 2500, true},     // rx went back: full values
      {100, 3500, 1000, 13500, 3500, true},     // tx went back: full values of both
      {0, 0, 0, 13500, 3500, false},            // tunnel down forgets the session
      {100, 3500, 1000, 17000, 4500, true},     // same session seen again counts whole
      {200, 10, 20, 17010, 4520, true},         // new session counts from zero
  };
  int i = 0;
  for (auto& s : steps) {
    SCOPED_TRACE(i++);
    // Removing the file first makes its presence show whether this step wrote it.
    sys::removeFile(A().P.usage);
    noteUsage(s.since, s.rx, s.tx, now);
    auto& t = A().usageTable;
    auto it = t.find("2026-03-02");
    std::pair<int64_t, int64_t> got = it == t.end() ? std::pair<int64_t, int64_t>{0, 0}
                                                    : std::pair{it->second.Down, it->second.Up};
    EXPECT_EQ(got, std::pair(s.down, s.up));
    EXPECT_EQ(fs::exists(A().P.usage), s.writes);
    if (s.writes) {
      EXPECT_EQ(fileDays()["2026-03-02"], std::pair(s.down, s.up));
    }
  }
  EXPECT_EQ(lastWeek(now).back(), (dayUse{"2026-03-02", 17010, 4520}));
#ifndef _WIN32
  // On POSIX, the directory must be owner-only and the file owner read-write.
  auto perms = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(perms(A().P.local), fs::perms::owner_all);
  EXPECT_EQ(perms(A().P.usage), fs::perms::owner_read | fs::perms::owner_write);
#endif
  // No temporary file is left behind by the write.
  EXPECT_FALSE(fs::exists(A().P.local / "usage.json.tmp"));
}

// A session that crosses midnight adds 1000/10 to the first day and the growth of 500/20 to the
// second.
TEST_F(Usage, IncrementsGoToTheDayTheyAreSeen) {
  loadUsage();
  noteUsage(100, 1000, 10, at(2026, 3, 1, 23, 59));
  noteUsage(100, 1500, 30, at(2026, 3, 2, 0, 1));
  auto w = lastWeek(at(2026, 3, 2));
  EXPECT_EQ(w[5], (dayUse{"2026-03-01", 1000, 10}));
  EXPECT_EQ(w[6], (dayUse{"2026-03-02", 500, 20}));
  EXPECT_EQ(fileDays().size(), 2u);
}

TEST_F(Usage, PrunesDaysOlderThanSixtyOnlyWhenWriting) {
  put(R"([{"day":"2026-01-01","down":1,"up":1},{"day":"2026-01-02","down":2,"up":2},)"
      R"({"day":"2026-02-20","down":3,"up":3}])");
  loadUsage();
  ASSERT_EQ(A().usageTable.size(), 3u);
  // 2026-03-03 is 61 days after 2026-01-01; nothing counted yet, nothing pruned.
  const int64_t now = at(2026, 3, 3);
  // A zero since returns before pruning, so the 61-day-old entry stays.
  noteUsage(0, 0, 0, now);
  EXPECT_EQ(A().usageTable.size(), 3u);
  // This write prunes the day past 60 and keeps the one at exactly 60 days back.
  noteUsage(100, 9, 9, now);
  EXPECT_FALSE(A().usageTable.contains("2026-01-01"));
  EXPECT_TRUE(A().usageTable.contains("2026-01-02"));
  auto f = fileDays();
  EXPECT_EQ(f.size(), 3u);
  EXPECT_FALSE(f.contains("2026-01-01"));
  EXPECT_EQ(f["2026-01-02"], (std::pair<int64_t, int64_t>(2, 2)));
  EXPECT_EQ(f["2026-03-03"], (std::pair<int64_t, int64_t>(9, 9)));
}

// Later duplicates overwrite earlier ones, so the table has two days.
TEST_F(Usage, DuplicateDayLoadsTheLaterOne) {
  put(R"([{"day":"2026-03-01","down":1,"up":2},{"day":"2026-03-02","down":5,"up":5},{"day":"2026-03-01","down":30,"up":40}])");
  loadUsage();
  EXPECT_EQ(A().usageTable.size(), 2u);
  EXPECT_EQ(A().usageTable["2026-03-01"], (dayUse{"2026-03-01", 30, 40}));
}

// Each damaged text, an empty file included, loads nothing. It is copied aside unchanged, and the
// next write replaces the file with only the in-memory days.
TEST_F(Usage, BadFileLoadsNothingAndIsKeptAside) {
  std::string good = R"([{"day":"2026-03-01","down":1,"up":2}])";
  std::mt19937 rng(3);
  std::string junk(48, '\0');
  for (auto& ch : junk) ch = char(rng());
  junk[0] = '\xff';
  for (std::string text : {std::string(""), good.substr(0, good.size() - 3), std::string(R"({"day":"2026-03-01"})"),
                           std::string("[1]"), std::string(R"([{"day":5,"down":1,"up":2}])"),
                           std::string(R"([{"day":"2026-03-01","down":"1","up":2}])"),
                           std::string(R"([{"day":"2026-03-01","down":1.5,"up":2}])"),
                           std::string(R"([{"day":"2026-03-02","down":1,"up":2},{"day":"2026-03-01","up":[]}])"), junk}) {
    SCOPED_TRACE(text);
    paths keep = A().P;
    resetApp(keep);
    fs::remove_all(dir);
    put(text);
    A().usageTable["2026-02-28"] = {"2026-02-28", 70, 80};  // already in memory
    loadUsage();
    // Only the entry put in memory before loading remains.
    EXPECT_EQ(A().usageTable.size(), 1u);
    fs::path bad = A().P.usage;
    bad += ".bad";
    EXPECT_EQ(sys::readFile(bad).value_or("<none>"), text);

    noteUsage(100, 5, 6, at(2026, 3, 2));
    auto f = fileDays();
    EXPECT_EQ(f.size(), 2u);
    EXPECT_EQ(f["2026-02-28"], (std::pair<int64_t, int64_t>(70, 80)));
    EXPECT_EQ(f["2026-03-02"], (std::pair<int64_t, int64_t>(5, 6)));
    // Writing the usage file leaves the copy set aside untouched.
    EXPECT_EQ(sys::readFile(bad).value_or("<none>"), text);
  }
}

// loadUsage is never called, so noteUsage changes only memory and the stored text stays byte for
// byte.
TEST_F(Usage, WithoutLoadingTheFileIsNeverRewritten) {
  // A process that never read usage.json (the companion) must not replace it.
  const std::string stored = R"([{"day":"2026-03-01","down":1,"up":2}])";
  put(stored);
  noteUsage(100, 5, 6, at(2026, 3, 2));
  EXPECT_EQ(sys::readFile(A().P.usage).value_or(""), stored);
}

}  // namespace
}  // namespace heron
