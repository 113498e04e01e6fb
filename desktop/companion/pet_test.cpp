#include "companion/pet.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <regex>
#include <thread>

#include "connection/connect.h"
#include "core/account.h"
#include "core/state.h"
#include "core/tasks.h"
#include "platform/petwin.h"
#include "platform/sys.h"
#include "support/tempenv.h"

namespace heron {
namespace {

using namespace std::chrono_literals;

// Records what the functions ask of the window; posted work runs when the
// test says, as it would later on the window's thread.
struct fakeHost final : petHost {
  std::vector<std::function<void()>> posted;
  std::atomic<int> quits{0};
  std::vector<std::array<int, 3>> layouts;
  std::optional<std::pair<int, int>> moveTo;  // where the system's move ends
  void post(std::function<void()> fn) override { posted.push_back(std::move(fn)); }
  void quit() override { quits++; }
  void layout(int x, int y, int size) override { layouts.push_back({x, y, size}); }
  void move(std::function<void(int, int)> done) override {
    if (moveTo) done(moveTo->first, moveTo->second);
  }
  void runPosted() {
    auto jobs = std::move(posted);
    posted.clear();
    for (auto& f : jobs) f();
  }
};

// The watcher's pauses, ended one at a time by the test, so every look at
// the account is one the test let happen.
class steppedWait {
 public:
  bool wait(std::chrono::milliseconds d, std::stop_token st) {
    std::unique_lock l(mu_);
    int mine = begun_++;
    asked_.push_back(d);
    cv_.notify_all();
    return cv_.wait(l, st, [&] { return let_ > mine; });
  }
  // The watcher has returned.
  void end() {
    {
      std::lock_guard l(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }
  // Ends the pause under way, then waits until the look after it is over:
  // the watcher pauses again or has returned. False when not within 10 s.
  bool step() {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, 10s, [&] { return begun_ > let_ || ended_; }) || ended_) return false;
    int next = ++let_;
    cv_.notify_all();
    return cv_.wait_for(l, 10s, [&] { return begun_ > next || ended_; });
  }
  bool ended() {
    std::lock_guard l(mu_);
    return ended_;
  }
  // The length of each pause the watcher asked for.
  std::vector<std::chrono::milliseconds> asked() {
    std::lock_guard l(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int begun_ = 0, let_ = 0;
  bool ended_ = false;
  std::vector<std::chrono::milliseconds> asked_;
};

class Pet : public ::testing::Test {
 protected:
  test::tempProfile prof;
  fakeHost host;
  std::vector<boundFn> fns = petFunctions(host);
  const petHooks watchWas = petWatchHooks();

  void TearDown() override {
    waitTasks();
    hooks() = realTunnelHooks();
    petWatchHooks() = watchWas;
  }
  json call(const std::string& name, json args = json::array()) {
    auto r = callIn(fns, name, args);
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error());
    return r ? json::parse(r->dump()) : json();
  }
  json petFile() {
    auto t = sys::readFile(A().P.pet);
    return t ? parseJson(*t) : json();
  }
  void signIn(const std::string& token) {
    {
      std::lock_guard l(A().mu);
      A().sv.Token = token;
    }
    save();
  }
  std::string logText() { return sys::readFile(A().P.petLog).value_or(""); }
};

TEST_F(Pet, FunctionsAreBoundInTheirOrder) {
  std::vector<std::string> names;
  for (auto& f : fns) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"pet_state", "pet_toggle", "pet_drag", "pet_resize", "pet_pause",
                                             "pet_hide", "pet_open"}));
  EXPECT_FALSE(callIn(fns, "pet_resize", json::array({"12"}))) << "a size step is a whole number";
  EXPECT_FALSE(callIn(fns, "pet_resize", json::array({1.5})));
  EXPECT_FALSE(callIn(fns, "hv_state", json::array())) << "the dashboard's functions are not the companion's";
}

TEST_F(Pet, ResizeGrowsAboutTheCentreWithinItsBoundsAndAlwaysSaves) {
  struct Case {
    int x, y, size, by;
    int wantX, wantY, wantSize;
  } cases[] = {
      {1000, 600, 140, 12, 994, 594, 152},
      {1000, 600, 355, 12, 998, 598, 360},
      {1000, 600, 360, 12, 1000, 600, 360},
      {1000, 600, 90, -12, 1000, 600, 90},
      {1000, 600, 100, -12, 1005, 605, 90},
      {1000, 600, 200, -1000000, 1055, 655, 90},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " by " + std::to_string(c.by));
    sys::removeFile(A().P.pet);
    host.layouts.clear();
    setCurrentPlace({c.x, c.y, c.size, false});
    // The answer is the size before the posted resize has run.
    EXPECT_EQ(call("pet_resize", json::array({c.by})), c.size);
    EXPECT_TRUE(host.layouts.empty());
    host.runPosted();
    ASSERT_EQ(host.layouts.size(), 1u);
    EXPECT_EQ(host.layouts[0], (std::array<int, 3>{c.wantX, c.wantY, c.wantSize}));
    json f = petFile();
    EXPECT_EQ(f, (json{{"X", c.wantX}, {"Y", c.wantY}, {"Size", c.wantSize}, {"On", true}})) << f.dump();
    EXPECT_EQ(currentPlace().Size, c.wantSize);
  }
}

TEST_F(Pet, DragSavesWhereTheSystemsMoveLeftIt) {
  setCurrentPlace({10, 20, 150, false});
  host.moveTo = {321, 123};
  EXPECT_EQ(call("pet_drag"), true);
  EXPECT_FALSE(sys::exists(A().P.pet)) << "the move runs on the window's thread, after the answer";
  host.runPosted();
  EXPECT_EQ(petFile(), (json{{"X", 321}, {"Y", 123}, {"Size", 150}, {"On", true}}));
}

TEST_F(Pet, StateReadsTheHeartbeatAndTheAccountsTheme) {
  {
    std::lock_guard l(A().mu);
    A().sv.Settings.Theme = "night";
  }
  EXPECT_EQ(call("pet_state"), (json{{"connected", false}, {"busy", false}, {"server", ""}, {"theme", "night"}}));
  beat b;
  b.PID = 1;
  b.Server = "us-nyc";
  b.Beat = unixNow();
  writeBeat(b, A().P.beat);
  EXPECT_EQ(call("pet_state")["connected"], false) << "no handshake yet: nothing is protected";
  b.HS = unixNow();
  writeBeat(b, A().P.beat);
  EXPECT_EQ(call("pet_state")["connected"], true);
  // A stale heartbeat is down, but its server still shows.
  b.Beat = unixNow() - 60;
  writeBeat(b, A().P.beat);
  json s = call("pet_state");
  EXPECT_EQ(s["connected"], false);
  EXPECT_EQ(s["server"], "us-nyc");
  setBusy("Digging the tunnel to Paris\u2026", "");
  EXPECT_EQ(call("pet_state")["busy"], true);
}

TEST_F(Pet, ASecondTapWhileTheFirstRunsAnswersFalse) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, entered = false;
  hooks().haveWintun = [&] {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    return false;  // the connect ends at once with its message
  };
  EXPECT_EQ(call("pet_toggle"), true);
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return entered; })) << "the tap started no connect";
  }
  EXPECT_EQ(call("pet_toggle"), false);
  EXPECT_EQ(call("pet_state")["busy"], true) << "a running tap shows as busy";
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  waitTasks();
  EXPECT_FALSE(petToggling());
  EXPECT_EQ(call("pet_state")["busy"], false);
  std::lock_guard l(A().mu);
  EXPECT_EQ(A().st.Error, "wintun.dll is missing. Keep it in the same folder as HeronVPN.exe.")
      << "the tap ran the connect flow in this process";
}

TEST_F(Pet, HideSwitchesTheCompanionOffAndEndsTheLoop) {
  setPetOn(true);
  EXPECT_EQ(call("pet_hide"), true);
  EXPECT_EQ(host.quits, 1);
  EXPECT_EQ(petFile()["On"], false);
  EXPECT_FALSE(loadPlace().On) << "the next dashboard start starts no companion";
}

TEST_F(Pet, WatcherEndsTheLoopSoonAfterASignOutOrTheSwitchGoingOff) {
  struct Case {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"sign-out", [this] { signIn(""); }},
      {"switch off", [] { setPetOn(false); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    signIn("tok-1");
    setPetOn(true);
    load();
    host.quits = 0;
    steppedWait pauses;
    petWatchHooks().wait = [&pauses](std::chrono::milliseconds d, std::stop_token st) { return pauses.wait(d, st); };
    std::jthread w([&](std::stop_token st) {
      petWatch(host, st);
      pauses.end();
    });
    ASSERT_TRUE(pauses.step()) << "the first look";
    EXPECT_FALSE(pauses.ended());
    EXPECT_EQ(host.quits, 0) << "allowed: the companion stays";
    c.change();
    ASSERT_TRUE(pauses.step()) << "the look after the change";
    EXPECT_TRUE(pauses.ended());
    EXPECT_EQ(host.quits, 1);
    EXPECT_EQ(pauses.asked(), (std::vector<std::chrono::milliseconds>{2s, 2s})) << "one look every 2 seconds";
  }
}

TEST_F(Pet, LogIsOneLineWithTheLocalTimeAndItsZone) {
  const std::regex form(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) on screen$)");
  petLog("first");
  petLog("on screen");
  std::string text = logText();
  EXPECT_TRUE(std::regex_match(text, form)) << text;
#ifndef _WIN32
  struct stat st{};
  ASSERT_EQ(::stat(A().P.petLog.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string tz = sys::env("TZ");
  struct zone {
    const char* tz;
    const char* want;
  } zones[] = {{"UTC0", "1970-01-02T00:00:00Z x"}, {"EST5", "1970-01-01T19:00:00-05:00 x"},
               {"IST-5:30", "1970-01-02T05:30:00+05:30 x"}};
  for (auto& z : zones) {
    test::setEnv("TZ", z.tz);
    tzset();
    EXPECT_EQ(petLogLine("x", 86400), z.want) << z.tz;
  }
  test::setEnv("TZ", tz);
  tzset();
#endif
}

TEST_F(Pet, ASecondCompanionLeavesItsNoteAndEnds) {
  signIn("tok-1");
  setPetOn(true);
  ASSERT_TRUE(petwin::takeGuard()) << "the first companion";
  EXPECT_EQ(runPet(false), 0);
  EXPECT_TRUE(logText().ends_with(" another Pebble is already on screen")) << logText();
  EXPECT_FALSE(petwin::takeGuard()) << "the first one still holds the guard";
}

}  // namespace
}  // namespace heron
