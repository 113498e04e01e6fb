#include "measure/sessions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "core/state.h"
#include "measure/usage.h"
#include "platform/sys.h"

namespace heron {
namespace {

namespace fs = std::filesystem;

struct History : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    dir = fs::temp_directory_path() / ("heron-sessions-" + std::to_string(std::random_device{}()));
    paths p;
    p.local = dir / "HeronVPN";
    p.usage = p.local / "usage.json";
    p.sessions = p.local / "sessions.json";
    resetApp(p);
  }
  void TearDown() override { fs::remove_all(dir); }

  void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    ASSERT_FALSE(sys::writeFile(p, text, 0600));
  }
  std::vector<session> fileList() {
    std::vector<session> out;
    auto j = parseJson(sys::readFile(A().P.sessions).value_or(""));
    EXPECT_TRUE(j.is_array());
    if (j.is_array())
      for (auto& e : j) fromJson(e, out.emplace_back());
    return out;
  }
  void servers(std::vector<server> l) { A().st.Servers = std::make_shared<const std::vector<server>>(std::move(l)); }
};

beat hb(std::string server, int64_t since, int64_t at, int64_t rx = 0, int64_t tx = 0) {
  return beat{1, std::move(server), since, at, "", "", rx, tx, since};
}

TEST_F(History, RecordsOnlyUpToDown) {
  servers({{"fra-1", "Frankfurt", "Germany", "DE"}, {"ams-1", "Amsterdam", "Netherlands", "NL"}});
  struct Step {
    bool up;
    beat b;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<session> want;
  } cases[] = {
      {"down then up", {{false, {}}, {true, hb("fra-1", 100, 110)}}, {}},
      {"up then down, last beat counts",
       {{true, hb("fra-1", 100, 110, 5, 6)}, {true, hb("fra-1", 100, 120, 50, 60)}, {false, {}}, {false, {}}},
       {{"fra-1", "Frankfurt", "DE", 100, 120, 110}}},
      {"since 0 while up", {{true, hb("fra-1", 0, 110, 5, 5)}, {false, {}}}, {}},
      {"restart between two up refreshes",
       {{true, hb("fra-1", 100, 110, 5, 5)}, {true, hb("ams-1", 200, 210, 1, 2)}, {false, {}}},
       {{"ams-1", "Amsterdam", "NL", 200, 210, 3}}},
      {"server no longer listed", {{true, hb("gone-1", 100, 130, 1, 1)}, {false, {}}}, {{"gone-1", "", "", 100, 130, 2}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    paths keep = A().P;
    resetApp(keep);
    fs::remove_all(dir);
    servers({{"fra-1", "Frankfurt", "Germany", "DE"}, {"ams-1", "Amsterdam", "Netherlands", "NL"}});
    loadSessions();
    for (auto& s : c.steps) noteSession(s.up, s.b);
    EXPECT_EQ(A().history, c.want);
    EXPECT_EQ(fs::exists(A().P.sessions), !c.want.empty());
    if (!c.want.empty()) {
      EXPECT_EQ(fileList(), c.want);
    }
  }
}

TEST_F(History, LaterDuplicateServerWins) {
  loadSessions();
  servers({{"x", "First", "", "AA"}, {"y", "Other", "", "BB"}, {"x", "Second", "", "CC"}});
  noteSession(true, hb("x", 1, 2));
  noteSession(false, {});
  ASSERT_EQ(A().history.size(), 1u);
  EXPECT_EQ(A().history[0].City, "Second");
  EXPECT_EQ(A().history[0].CC, "CC");
}

TEST_F(History, KeepsTwentyNewestFirst) {
  // A longer file loads whole and is trimmed at the next addition.
  ojson stored = ojson::array();
  for (int i = 22; i >= 1; i--) stored.push_back(toJson(session{"s", "", "", i, i + 1, i}));
  put(A().P.sessions, stored.dump());
  loadSessions();
  EXPECT_EQ(A().history.size(), 22u);

  noteSession(true, hb("new", 500, 600, 1, 2));
  noteSession(false, {});
  ASSERT_EQ(A().history.size(), 20u);
  EXPECT_EQ(A().history.front().Start, 500);
  EXPECT_EQ(A().history.back().Start, 4);
  EXPECT_EQ(fileList(), A().history);
#ifndef _WIN32
  EXPECT_EQ(fs::status(A().P.sessions).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
  EXPECT_FALSE(fs::exists(A().P.local / "sessions.json.tmp"));
}

TEST_F(History, BadFileLoadsWhatIsSoundAndIsKeptAside) {
  const std::string one = R"({"server":"a","city":"A","cc":"AA","start":1,"end":2,"bytes":3})";
  std::mt19937 rng(11);
  std::string junk(40, '\0');
  for (auto& ch : junk) ch = char(rng());
  junk[0] = '\xfe';
  struct Case {
    std::string text;
    std::vector<session> want;
  } cases[] = {
      {"", {}},
      {"[" + one, {}},
      {one, {}},
      {junk, {}},
      {"[" + one + R"(,{"server":"b","start":"5","end":6,"bytes":7.5}])",
       {{"a", "A", "AA", 1, 2, 3}, {"b", "", "", 0, 6, 0}}},
      {"[" + one + R"(,7,"x",null])", {{"a", "A", "AA", 1, 2, 3}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    paths keep = A().P;
    resetApp(keep);
    fs::remove_all(dir);
    put(A().P.sessions, c.text);
    loadSessions();
    EXPECT_EQ(A().history, c.want);
    fs::path bad = A().P.sessions;
    bad += ".bad";
    EXPECT_EQ(sys::readFile(bad).value_or("<none>"), c.text);
  }

  // A sound file leaves no copy behind.
  paths keep = A().P;
  resetApp(keep);
  fs::remove_all(dir);
  put(A().P.sessions, "[" + one + "]");
  loadSessions();
  EXPECT_EQ(A().history.size(), 1u);
  EXPECT_FALSE(fs::exists(A().P.local / "sessions.json.bad"));
}

TEST_F(History, WithoutLoadingTheFileIsNeverRewritten) {
  const std::string stored = R"([{"server":"a","city":"","cc":"","start":1,"end":2,"bytes":3}])";
  put(A().P.sessions, stored);
  noteSession(true, hb("b", 10, 20));
  noteSession(false, {});
  EXPECT_EQ(A().history.size(), 1u);
  EXPECT_EQ(sys::readFile(A().P.sessions).value_or(""), stored);
}

TEST_F(History, ClearEmptiesBothAndKeepsTrackers) {
  // The refresh that clearing runs must fail fast and still see the tunnel up.
#ifdef _WIN32
  _putenv_s("HERON_API", "http://127.0.0.1:9");
#else
  setenv("HERON_API", "http://127.0.0.1:9", 1);
#endif
  A().P.beat = dir / "tunnel.json";
  fs::create_directories(dir);
  writeBeat(hb("fra-1", 300, unixNow(), 40, 2), A().P.beat);

  put(A().P.usage, R"([{"day":"2026-03-01","down":1,"up":2}])");
  put(A().P.sessions, "garbage");
  loadUsage();
  loadSessions();
  noteSession(true, hb("fra-1", 100, 110));
  noteSession(false, {});
  noteSession(true, hb("fra-1", 300, 310, 40, 2));
  noteUsage(300, 40, 2);
  ASSERT_FALSE(A().usageTable.empty());
  ASSERT_FALSE(A().history.empty());

  clearHistory();
  EXPECT_TRUE(A().history.empty());
  EXPECT_TRUE(A().usageTable.empty());
  for (auto name : {"sessions.json", "usage.json", "sessions.json.bad"}) EXPECT_FALSE(fs::exists(A().P.local / name)) << name;
  for (auto& d : lastWeek()) EXPECT_EQ(d.Down + d.Up, 0);

  // The running tunnel is still recorded whole when it goes down.
  noteSession(false, {});
  ASSERT_EQ(A().history.size(), 1u);
  EXPECT_EQ(A().history[0].Start, 300);
  EXPECT_EQ(A().history[0].Bytes, 42);
  EXPECT_EQ(fileList().size(), 1u);
}

}  // namespace
}  // namespace heron
