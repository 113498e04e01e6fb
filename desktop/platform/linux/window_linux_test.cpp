#include "platform/window.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "core/jsonutil.h"
#include "platform/sys.h"
#include "support/tempenv.h"

namespace heron {
namespace {

namespace fs = std::filesystem;

// One X server for the whole test program: GTK opens its display once.
// Without DISPLAY a private Xvfb is started (and ended at exit).
pid_t xvfbPid = 0;

bool haveDisplay() {
  static bool ok = [] {
    test::setEnv("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
    if (!sys::env("DISPLAY").empty()) return true;
    if (access("/usr/bin/Xvfb", X_OK) != 0) return false;
    // A display number of our own, away from the low ones and xvfb-run's 99
    // that other programs on this machine pick.
    for (int tries = 0; tries < 20; tries++) {
      int n = 300 + int((getpid() + tries * 37) % 600);
      std::string name = ":" + std::to_string(n);
      if (access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0) continue;
      pid_t pid = fork();
      if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execl("/usr/bin/Xvfb", "Xvfb", name.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
              (char*)nullptr);
        _exit(127);
      }
      if (pid < 0) return false;
      std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
      bool up = false;
      for (int i = 0; i < 100 && !up; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (waitpid(pid, nullptr, WNOHANG) == pid) break;  // lost the number to someone else
        up = access(sock.c_str(), F_OK) == 0;
      }
      if (!up) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        continue;
      }
      xvfbPid = pid;
      std::atexit([] {
        kill(xvfbPid, SIGTERM);
        waitpid(xvfbPid, nullptr, 0);
      });
      test::setEnv("DISPLAY", name);
      return true;
    }
    return false;
  }();
  return ok;
}

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Ends the loop if a test's page never reports, so a fault fails instead of hanging.
struct watchdog {
  windowHost& w;
  std::jthread t;
  explicit watchdog(windowHost& host)
      : w(host), t([this](std::stop_token st) {
          for (int i = 0; i < 300 && !st.stop_requested(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          if (!st.stop_requested()) w.quit();
        }) {}
};

struct Window : ::testing::Test {
  void SetUp() override {
    if (!haveDisplay()) GTEST_SKIP() << "no X display and no Xvfb";
  }
};

TEST_F(Window, BoundFunctionsReturnPromisesSettledWithJson) {
  auto w = windowHost::create({.title = "bridge", .width = 400, .height = 300});
  ASSERT_TRUE(w) << w.error().text();
  json report;
  std::string arrived;
  (*w)->bind("t_add", [](const std::string& args) -> std::expected<std::string, std::string> {
    json a = json::parse(args);
    return json(a[0].get<int>() + a[1].get<int>()).dump();
  });
  (*w)->bind("t_echo", [&](const std::string& args) -> std::expected<std::string, std::string> {
    arrived = args;
    return json::parse(args)[0].dump();
  });
  (*w)->bind("t_fail", [](const std::string&) -> std::expected<std::string, std::string> {
    return std::unexpected(std::string("refused: \u2019quoted\u2019 \"and\" </script>"));
  });
  (*w)->bind("t_report", [&](const std::string& args) -> std::expected<std::string, std::string> {
    report = json::parse(args)[0];
    (*w)->quit();
    return "true";
  });
  (*w)->loadHTML(R"(<!doctype html><script>
    (async () => {
      const out = {};
      out.sum = await t_add(2, 3);
      out.both = await Promise.all([t_add(1, 1), t_add(10, 20)]);
      out.text = await t_echo("it\u2019s \u2028 <\/script> \\ \"q\"");
      out.object = await t_echo({a: [1, null, true]});
      try { await t_fail(); out.fail = "resolved"; } catch (e) { out.fail = e.message; }
      out.unbound = typeof hv_nope;
      await t_report(out);
    })();
  </script>)");
  (*w)->show();
  watchdog dog(**w);
  (*w)->run();
  ASSERT_FALSE(report.is_null()) << "the page never reported";
  EXPECT_EQ(report["sum"], 5);
  EXPECT_EQ(report["both"], json({2, 30}));
  EXPECT_EQ(report["text"], "it\u2019s \u2028 </script> \\ \"q\"");
  EXPECT_EQ(report["object"], json({{"a", {1, nullptr, true}}}));
  EXPECT_EQ(report["fail"], "refused: \u2019quoted\u2019 \"and\" </script>");
  EXPECT_EQ(report["unbound"], "undefined");
  EXPECT_TRUE(json::parse(arrived).is_array());
}

TEST_F(Window, PageCannotNavigateAwayFromItsDocument) {
  auto w = windowHost::create({.title = "stay", .width = 400, .height = 300});
  ASSERT_TRUE(w) << w.error().text();
  std::string where;
  (*w)->bind("t_where", [&](const std::string& args) -> std::expected<std::string, std::string> {
    where = json::parse(args)[0].get<std::string>();
    (*w)->quit();
    return "true";
  });
  // A script-driven move to another site is refused; the page (and its
  // functions) stay, and nothing opens in a browser.
  (*w)->loadHTML(R"(<!doctype html><script>
    location.href = "https://127.0.0.1:9/x";
    window.open("https://127.0.0.1:9/y");
    setTimeout(() => t_where(location.href), 600);
  </script>)");
  (*w)->show();
  watchdog dog(**w);
  (*w)->run();
  EXPECT_EQ(where, "about:blank");
}

TEST_F(Window, PostRunsOnTheWindowThreadAndClosingEndsTheLoop) {
  auto w = windowHost::create({.title = "post", .width = 300, .height = 200});
  ASSERT_TRUE(w) << w.error().text();
  (*w)->show();
  auto loopThread = std::this_thread::get_id();
  std::thread::id ranOn;
  std::jthread other([&] {
    (*w)->post([&] {
      ranOn = std::this_thread::get_id();
      // As the user's close button does.
      gtk_window_close(GTK_WINDOW((*w)->native()));
    });
  });
  watchdog dog(**w);
  (*w)->run();
  EXPECT_EQ(ranOn, loopThread);
}

// The real program: signed out in a fresh profile, its window on the X server.
TEST_F(Window, DashboardOpensCentredWithItsMinimumSize) {
  if (access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
  auto exe = sys::exePath();
  ASSERT_TRUE(exe);
  fs::path heron = exe->parent_path() / "HeronVPN";
  ASSERT_TRUE(fs::exists(heron)) << heron;
  test::tempProfile prof;
  fs::path root = prof.root;
  std::string env = "LOCALAPPDATA=" + (root / "local").string() + " ProgramData=" + (root / "pd").string() +
                    " ProgramFiles=" + (root / "pf").string() + " XDG_CONFIG_HOME=" + (root / "cfg").string() +
                    " HERON_API=https://127.0.0.1:9 HERON_PAGE_HOST= ";
  std::string pid = run("env " + env + "'" + heron.string() + "' >'" + (root / "out.log").string() +
                        "' 2>&1 & echo $!");
  ASSERT_FALSE(pid.empty());
  std::string id = run("timeout 20 xdotool search --sync --onlyvisible --name '^Tarn$' | head -n 1");
  id.erase(id.find_last_not_of("\n") + 1);
  ASSERT_FALSE(id.empty()) << "no window named Tarn: " << sys::readFile(root / "out.log").value_or("");
  std::this_thread::sleep_for(std::chrono::seconds(2));  // let the page draw
  // Beside the build folders (build/screenshots) when built there.
  fs::path builds = exe->parent_path().parent_path();
  fs::path shots = (builds.filename() == "build" ? builds : exe->parent_path()) / "screenshots";
  fs::create_directories(shots);
  run("import -window root '" + (shots / "dashboard-signed-out.png").string() + "' 2>/dev/null");

  // No window manager runs here, so the window keeps its restored size:
  // 1240 x 800 in the middle of the 1600 x 1000 screen.
  std::string geo = run("xdotool getwindowgeometry " + id);
  EXPECT_NE(geo.find("Geometry: 1240x800"), std::string::npos) << geo;
  if (xvfbPid) EXPECT_NE(geo.find("Position: 180,100"), std::string::npos) << geo;
  run("xdotool windowsize " + id + " 300 200; sleep 1");
  geo = run("xdotool getwindowgeometry " + id);
  EXPECT_NE(geo.find("Geometry: 940x620"), std::string::npos) << geo;

  kill(std::stoi(pid), SIGTERM);
  for (int i = 0; i < 100 && kill(std::stoi(pid), 0) == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace heron
