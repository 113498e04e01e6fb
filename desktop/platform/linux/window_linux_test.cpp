#include "platform/window.h"
#include "platform/pagebridge.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "core/jsonutil.h"
#include "core/records.h"
#include "core/roles.h"
#include "platform/linux/windowmodule.h"
#include "platform/petwin.h"
#include "platform/sys.h"
#include "support/tempenv.h"
#include "ui/bridge.h"
#include "ui/page.h"

extern char** environ;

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

// The real program beside this test program, started in a fresh profile
// with the given extra environment (a name alone removes it), output to log.
struct dashboard {
  fs::path root;
  pid_t pid = -1;

  static fs::path exe() {
    auto self = sys::exePath();
    return self ? self->parent_path() / "HeronVPN" : fs::path();
  }

  dashboard(const fs::path& profile, const std::vector<std::string>& extra, const fs::path& program = exe())
      : root(profile) {
    std::vector<std::string> env;
    auto dropped = [&](std::string_view entry) {
      for (auto& e : extra) {
        auto name = e.substr(0, e.find('='));
        if (entry.substr(0, entry.find('=')) == name) return true;
      }
      return false;
    };
    for (char** e = environ; *e; e++)
      if (!dropped(*e)) env.emplace_back(*e);
    for (std::string v : {"LOCALAPPDATA=" + (root / "local").string(), "ProgramData=" + (root / "pd").string(),
                          "ProgramFiles=" + (root / "pf").string(), "XDG_CONFIG_HOME=" + (root / "cfg").string(),
                          std::string("HERON_API=https://127.0.0.1:9"), std::string("HERON_PAGE_HOST")})
      if (!dropped(v)) env.push_back(v);
    for (auto& e : extra)
      if (e.find('=') != std::string::npos) env.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env)
      if (e.find('=') != std::string::npos) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = program.string(), log = (root / "out.log").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    char* argv[] = {path.data(), nullptr};
    if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // "exit 0", "signal 11", ... or "still running" after waitMs.
  std::string end(int waitMs) {
    for (int i = 0; i * 20 < waitMs; i++) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        if (WIFEXITED(st)) return "exit " + std::to_string(WEXITSTATUS(st));
        return "signal " + std::to_string(WTERMSIG(st));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "still running";
  }
  std::string log() const { return sys::readFile(root / "out.log").value_or(""); }
  ~dashboard() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Asks window id to close as a window manager's close button does
// (WM_DELETE_WINDOW). libX11 is taken at run time, and its event declared
// here: the tests link no X library, and its header's macros clash with gtest.
struct xClientMessage {
  int type;
  unsigned long serial;
  int sendEvent;
  void* display;
  unsigned long window;
  unsigned long messageType;
  int format;
  long data[5];
};
union xEvent {
  xClientMessage client;
  long pad[24];
};

bool closeAsTheUserDoes(const std::string& id) {
  static void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (!x11 || id.empty()) return false;
  auto open = reinterpret_cast<void* (*)(const char*)>(dlsym(x11, "XOpenDisplay"));
  auto atom = reinterpret_cast<unsigned long (*)(void*, const char*, int)>(dlsym(x11, "XInternAtom"));
  auto sendEv = reinterpret_cast<int (*)(void*, unsigned long, int, long, xEvent*)>(dlsym(x11, "XSendEvent"));
  auto flush = reinterpret_cast<int (*)(void*)>(dlsym(x11, "XFlush"));
  auto closeD = reinterpret_cast<int (*)(void*)>(dlsym(x11, "XCloseDisplay"));
  if (!open || !atom || !sendEv || !flush || !closeD) return false;
  void* d = open(nullptr);
  if (!d) return false;
  constexpr int kClientMessage = 33;
  xEvent ev{};
  ev.client.type = kClientMessage;
  ev.client.window = std::stoul(id);
  ev.client.messageType = atom(d, "WM_PROTOCOLS", 0);
  ev.client.format = 32;
  ev.client.data[0] = long(atom(d, "WM_DELETE_WINDOW", 0));
  ev.client.data[1] = 0;  // CurrentTime
  bool ok = sendEv(d, ev.client.window, 0, 0, &ev) != 0;
  flush(d);
  closeD(d);
  return ok;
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
    setRunningRole(role::dashboard);
  }

  // Loads html, whose script ends with t_report(value), and runs the window
  // until it reports: the value, or null when the page never did.
  static json reported(windowHost& w, const std::string& html) {
    json report;
    w.bind("t_report", [&](const std::string& args) -> std::expected<std::string, std::string> {
      report = json::parse(args)[0];
      w.quit();
      return "true";
    });
    w.loadHTML(html);
    w.show();
    watchdog dog(w);
    w.run();
    return report;
  }
};

TEST_F(Window, BoundFunctionsReturnPromisesSettledWithJson) {
  auto w = windowHost::create({.title = "bridge", .width = 400, .height = 300});
  ASSERT_TRUE(w) << w.error().text();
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
  json report = reported(**w, R"(<!doctype html><script>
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
  ASSERT_FALSE(report.is_null()) << "the page never reported";
  EXPECT_EQ(report["sum"], 5);
  EXPECT_EQ(report["both"], json({2, 30}));
  EXPECT_EQ(report["text"], "it\u2019s \u2028 </script> \\ \"q\"");
  EXPECT_EQ(report["object"], json({{"a", {1, nullptr, true}}}));
  EXPECT_EQ(report["fail"], "refused: \u2019quoted\u2019 \"and\" </script>");
  EXPECT_EQ(report["unbound"], "undefined");
  EXPECT_TRUE(json::parse(arrived).is_array());
}

// A 25 MB file's text crosses the bridge whole; far more is refused in the
// page with a clear error and never reaches the handler.
TEST_F(Window, LargeCallsCrossAndFarLargerAreRefused) {
  auto w = windowHost::create({.title = "large", .width = 400, .height = 300});
  ASSERT_TRUE(w) << w.error().text();
  std::vector<size_t> sizes;
  (*w)->bind("t_size", [&](const std::string& args) -> std::expected<std::string, std::string> {
    json a = json::parse(args);
    sizes.push_back(a[1].get_ref<const std::string&>().size());
    return json(sizes.back()).dump();
  });
  json report = reported(**w, R"(<!doctype html><script>
    (async () => {
      const out = {};
      out.fits = await t_size("f.bin", "A".repeat(34952536));
      try { await t_size("f.bin", "A".repeat(48 << 20)); out.big = "resolved"; } catch (e) { out.big = e.message; }
      await t_report(out);
    })();
  </script>)");
  ASSERT_FALSE(report.is_null()) << "the page never reported";
  EXPECT_EQ(report["fits"], 34952536);
  EXPECT_EQ(report["big"], pagebridge::kTooLargeCall);
  EXPECT_EQ(sizes, std::vector<size_t>{34952536});
}

// The Windows window's form of the bridge, run by a real script engine
// against a stand-in channel: answers come back as message events, among
// events that are no answer at all, and settle the right calls.
TEST_F(Window, AnswersPostedBackAsMessagesSettleTheirCalls) {
  auto w = windowHost::create({.title = "messages", .width = 400, .height = 300});
  ASSERT_TRUE(w) << w.error().text();
  pagebridge::handlers hs{{"x_echo", nullptr}, {"x_fail", nullptr}};
  std::string bridge = pagebridge::script(hs, "N", "window.chan", "", pagebridge::settleBy::message);
  json report = reported(**w, R"(<!doctype html><script>
    const et = new EventTarget();
    window.chan = {
      addEventListener: (t, f) => et.addEventListener(t, f),
      postMessage(text) {
        const m = JSON.parse(text);
        setTimeout(() => {
          for (const d of [42, "not json", "[1,2]", JSON.stringify([999, true, 1])]) {
            const e = new MessageEvent("message", {data: d}); et.dispatchEvent(e);
          }
          const answer = m.name === "x_echo" ? [m.id, true, m.args[0]] : [m.id, false, "no \u2019luck\u2019"];
          et.dispatchEvent(new MessageEvent("message", {data: JSON.stringify(answer)}));
        }, 5 * (3 - m.id));
      },
    };
  </script><script>)" + bridge + R"(</script><script>
    (async () => {
      const out = {};
      out.both = await Promise.all([x_echo("first"), x_echo({a: [1]})]);
      try { await x_fail(); out.fail = "resolved"; } catch (e) { out.fail = e.message; }
      out.settle = typeof window.__heronSettle;
      await t_report(out);
    })();
  </script>)");
  ASSERT_FALSE(report.is_null()) << "the page never reported";
  EXPECT_EQ(report["both"], json::parse(R"(["first",{"a":[1]}])"));
  EXPECT_EQ(report["fail"], "no \u2019luck\u2019");
  EXPECT_EQ(report["settle"], "undefined");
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

// "Copy address" in the real dashboard page, clicked with the pointer: the
// page is loaded from a string, so the window has no navigator.clipboard, and
// the address must reach the clipboard all the same.
TEST_F(Window, CopyAddressReachesTheClipboard) {
  if (access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
  auto w = windowHost::create({.title = "copy", .width = 1240, .height = 800});
  ASSERT_TRUE(w) << w.error().text();
  view v;
  v.SignedIn = v.WireGuard = v.Connected = true;
  v.IP = "203.0.113.7";
  v.Server = "us-1";
  v.Since = v.Beat = v.Handshake = 1;
  v.Servers = std::make_shared<std::vector<server>>(std::vector<server>{
      {.ID = "us-1", .City = "Portland", .Country = "United States", .CC = "US", .Endpoint = "198.51.100.5",
       .Port = 51820, .Pubkey = "cHVi", .Online = true, .Load = 10}});
  const std::string state = toJson(v).dump();
  for (auto& f : boundFunctions())
    (*w)->bind(f.name, [&, name = f.name](const std::string&) -> std::expected<std::string, std::string> {
      return name == "hv_state" ? state : "true";
    });
  json where, after;
  std::jthread clicker;
  (*w)->bind("t_where", [&](const std::string& args) -> std::expected<std::string, std::string> {
    where = json::parse(args)[0];
    // The pointer clicks the button while the loop runs.
    clicker = std::jthread([x = where["x"].get<int>(), y = where["y"].get<int>()] {
      std::string id = run("xdotool search --onlyvisible --name '^copy$' | head -n 1");
      id.erase(id.find_last_not_of("\n") + 1);
      run("xdotool mousemove --window " + id + " " + std::to_string(x) + " " + std::to_string(y) + " click 1");
    });
    return "true";
  });
  (*w)->bind("t_after", [&](const std::string& args) -> std::expected<std::string, std::string> {
    after = json::parse(args)[0];
    (*w)->quit();
    return "true";
  });
  std::string page = *dashboardPage();
  page.insert(page.rfind("</body>"), R"(<script>
    (function look() {
      const b = document.getElementById("copyIp");
      if (!b || !b.getClientRects().length) return setTimeout(look, 100);
      const r = b.getBoundingClientRect();
      t_where({x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2),
               clipboardApi: !!navigator.clipboard, secure: window.isSecureContext});
      (function wait() {
        const c = document.getElementById("copyIp");
        if (c && c.textContent === "Copied") return t_after({label: c.textContent});
        setTimeout(wait, 50);
      })();
    })();
  </script>)");
  (*w)->loadHTML(page);
  (*w)->show();
  watchdog dog(**w);
  (*w)->run();
  ASSERT_FALSE(where.is_null()) << "the page never showed Copy address";
  EXPECT_FALSE(where["secure"].get<bool>());
  EXPECT_FALSE(where["clipboardApi"].get<bool>()) << "the window has the clipboard API after all";
  EXPECT_TRUE(after.is_object() && after["label"] == "Copied") << "the button never said Copied";
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gchar* text = gtk_clipboard_wait_for_text(cb);
  EXPECT_STREQ(text ? text : "", "203.0.113.7");
  g_free(text);
}

// The real program: signed out in a fresh profile, its window on the X server.
TEST_F(Window, DashboardOpensCentredWithItsMinimumSize) {
  if (access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
  auto exe = sys::exePath();
  ASSERT_TRUE(exe);
  ASSERT_TRUE(fs::exists(dashboard::exe())) << dashboard::exe();
  test::tempProfile prof;
  dashboard dash(prof.root, {});
  ASSERT_GT(dash.pid, 0);
  std::string id = run("timeout 20 xdotool search --sync --onlyvisible --pid " + std::to_string(dash.pid) +
                       " --name '^Tarn$' | head -n 1");
  id.erase(id.find_last_not_of("\n") + 1);
  ASSERT_FALSE(id.empty()) << "no window named Tarn: " << dash.log();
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

  // Closing the window ends the process with 0, while its background tasks
  // still run.
  EXPECT_TRUE(closeAsTheUserDoes(id));
  EXPECT_EQ(dash.end(10000), "exit 0") << dash.log();
}

// The window closed at once, again and again: the exit must not race the
// background tasks.
TEST_F(Window, DashboardEndsWith0WhenItsWindowCloses) {
  if (access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
  for (int i = 0; i < 3; i++) {
    test::tempProfile prof;
    dashboard dash(prof.root, {});
    ASSERT_GT(dash.pid, 0);
    // Searched again and again rather than with --sync: xdotool gives up at
    // once when a window (the previous start's) vanishes during its search.
    std::string id = run("for _ in $(seq 80); do id=$(xdotool search --onlyvisible --pid " + std::to_string(dash.pid) +
                         " --name '^Tarn$' 2>/dev/null | head -n 1); [ -n \"$id\" ] && break; sleep 0.25; done; "
                         "echo \"$id\"");
    id.erase(id.find_last_not_of("\n") + 1);
    ASSERT_FALSE(id.empty()) << "no window named Tarn: " << dash.log();
    EXPECT_TRUE(closeAsTheUserDoes(id));
    EXPECT_EQ(dash.end(10000), "exit 0") << "start " << i << ": " << dash.log();
  }
}

// With no display the window cannot be made; the dashboard ends as a closed
// window would, with 0, every time (the background tasks are already running).
TEST(DashboardExit, NoWindowPossibleEndsWith0) {
  ASSERT_TRUE(fs::exists(dashboard::exe())) << dashboard::exe();
  for (int round = 0; round < 4; round++) {
    std::vector<std::unique_ptr<test::tempProfile>> profs;
    std::vector<std::unique_ptr<dashboard>> runs;
    for (int i = 0; i < 5; i++) {
      profs.push_back(std::make_unique<test::tempProfile>());
      runs.push_back(std::make_unique<dashboard>(profs.back()->root, std::vector<std::string>{"DISPLAY", "WAYLAND_DISPLAY"}));
    }
    for (auto& d : runs) {
      std::string how = d->end(20000);
      EXPECT_EQ(how, "exit 0") << d->log();
      EXPECT_NE(d->log().find("can\u2019t be created"), std::string::npos) << d->log();
    }
  }
}

// The program itself needs no GUI library: the service and the set-up start
// without one, and the windows come from the module beside it.
TEST(WindowModule, ProgramLinksNoGuiLibrary) {
  ASSERT_TRUE(fs::exists(dashboard::exe()));
  std::string libs = run("ldd '" + dashboard::exe().string() + "'");
  ASSERT_NE(libs.find("libc.so"), std::string::npos) << libs;
  for (const char* gui : {"libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libX11", "libwayland", "libcairo"})
    EXPECT_EQ(libs.find(gui), std::string::npos) << gui << " in\n" << libs;
  std::string mod = run("ldd '" + (dashboard::exe().parent_path() / windowmodule::kFile).string() + "'");
  EXPECT_NE(mod.find("libwebkit2gtk-4.1"), std::string::npos) << mod;
}

// What the program's folder may hold in place of a sound module; each is
// refused with a reason and nothing is run.
TEST(WindowModule, RefusesWhatItCannotTrust) {
  setRunningRole(role::dashboard);
  fs::path real = dashboard::exe().parent_path() / windowmodule::kFile;
  ASSERT_TRUE(fs::exists(real));
  struct kase {
    const char* name;
    std::function<void(const fs::path& file)> make;
    const char* says;
  };
  std::vector<kase> cases = {
      {"missing", [](const fs::path&) {}, "is missing"},
      {"a link to the real one", [&](const fs::path& f) { fs::create_symlink(real, f); }, "can’t be opened"},
      {"a folder", [](const fs::path& f) { fs::create_directory(f); }, "isn’t a plain file"},
      {"writable by others",
       [&](const fs::path& f) {
         fs::copy_file(real, f);
         chmod(f.c_str(), 0666);
       },
       "can be changed by other accounts"},
      {"writable by the group",
       [&](const fs::path& f) {
         fs::copy_file(real, f);
         chmod(f.c_str(), 0775);
       },
       "can be changed by other accounts"},
      {"another account's",
       [&](const fs::path& f) {
         fs::copy_file(real, f);
         chmod(f.c_str(), 0755);
         ASSERT_EQ(chown(f.c_str(), 4242, 4242), 0);
       },
       "can be changed by other accounts"},
      {"not a library", [](const fs::path& f) { (void)sys::writeFile(f, "#!/bin/sh\necho planted\n", 0755); },
       "can’t be loaded"},
  };
  for (auto& c : cases) {
    if (std::string_view(c.name) == "another account's" && geteuid() != 0) continue;
    test::tempProfile prof;
    c.make(prof.root / windowmodule::kFile);
    auto m = windowmodule::loadFrom(prof.root);
    ASSERT_FALSE(m) << c.name;
    EXPECT_NE(m.error().text().find(c.says), std::string::npos) << c.name << ": " << m.error().text();
  }
}

// The service and the set-up run with system rights: asked for a window, they
// refuse without loading the module or any GUI library. Each in a process of
// its own, so nothing loaded by another test hides a load.
TEST(WindowModule, NeverLoadedInTheServiceOrTheSetUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (role r : {role::service, role::install, role::uninstall}) {
    EXPECT_EXIT(
        {
          setRunningRole(r);
          test::setEnv("DISPLAY", ":9");
          auto w = windowHost::create({.title = "no"});
          petwin::layout(nullptr, 0, 0, 100);
          bool refused = !w && w.error().text().find("not to this part") != std::string::npos;
          std::string maps = sys::readFile("/proc/self/maps").value_or("");
          bool clean = !maps.empty() && maps.find(windowmodule::kFile) == std::string::npos &&
                       maps.find("libwebkit2gtk") == std::string::npos;
          std::fprintf(stderr, "refused=%d clean=%d\n", refused, clean);
          std::_Exit(refused && clean ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "refused=1 clean=1")
        << int(r);
  }
}

// A program without its window library says so and ends as a closed window
// would, rather than crashing.
TEST(WindowModule, DashboardWithoutTheLibrarySaysSo) {
  test::tempProfile prof;
  fs::path lone = prof.root / "bin" / "HeronVPN";
  fs::create_directories(lone.parent_path());
  fs::copy_file(dashboard::exe(), lone);
  dashboard d(prof.root, {"DISPLAY=:9"}, lone);
  ASSERT_GT(d.pid, 0);
  EXPECT_EQ(d.end(20000), "exit 0") << d.log();
  EXPECT_NE(d.log().find("can\u2019t be created: its window library " + (lone.parent_path() / windowmodule::kFile).string() +
                         " is missing"),
            std::string::npos)
      << d.log();
}

}  // namespace
}  // namespace heron
