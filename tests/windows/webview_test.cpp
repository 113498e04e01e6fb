// The dashboard window against a stand-in WebView2Loader.dll (Wine has no
// WebView2). The window tests need a display: tests/windows/run.sh runs them
// under xvfb-run.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/windows/webview2.h"
#include "platform/windows/webview2host.h"
#include "platform/windows/wide.h"
#include "platform/windows/wv2loader.h"
#include "windows/child.h"
#include "windows/fakewebview2/fakewebview2.h"

namespace heron {
namespace {

std::wstring exeFolder() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::wstring p(buf, n);
  return p.substr(0, p.find_last_of(L"\\/") + 1);
}

// The stand-in lies in a folder of its own, never beside the programs.
std::wstring fakePath() { return exeFolder() + L"fakewebview2\\WebView2Loader.dll"; }

// The stand-in runtime's version folders (run.sh links them into the prefix).
std::wstring runtimeFolder(const wchar_t* version) { return exeFolder() + L"fakewv2runtime\\" + version; }
std::wstring runtimeDll(const wchar_t* version) {
  return runtimeFolder(version) + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
}

// The runtime's per-user registration, as its installer writes it; gone again at the end.
struct registeredRuntime {
  // ok is true only when the key is created and the value written. The size counts the terminating
  // null, so a 10-character folder writes 22 bytes.
  explicit registeredRuntime(const std::wstring& folder) {
    HKEY k = nullptr;
    ok = RegCreateKeyExW(HKEY_CURRENT_USER, win::kRuntimeClientState, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k,
                         nullptr) == ERROR_SUCCESS &&
         RegSetValueExW(k, L"EBWebView", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                        DWORD((folder.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    if (k) RegCloseKey(k);
  }
  // Deletes the key whether or not the constructor succeeded, so no registration carries over into
  // the next case or test.
  ~registeredRuntime() { RegDeleteKeyW(HKEY_CURRENT_USER, win::kRuntimeClientState); }
  bool ok = false;
};

// Function pointers resolved from whichever DLL load() opens, so one instance can drive the fake
// loader and another the fake runtime's engine library.
struct fake {
  HMODULE dll = nullptr;
  fakeWv2ResetFn reset = nullptr;
  fakeWv2GetFn get = nullptr;
  fakeWv2PostFn postMessage = nullptr;
  fakeWv2NavigateFn navigate = nullptr;
  fakeWv2NewWindowFn newWindow = nullptr;
  fakeWv2FailFn fail = nullptr;
  fakeWv2ObjectFn object = nullptr;

  // Succeeds only when the DLL loads and all seven exports resolve; the tests assert on the result
  // before they call any pointer.
  bool load(const std::wstring& path = fakePath()) {
    dll = LoadLibraryW(path.c_str());
    if (!dll) return false;
    auto sym = [this](const char* n) { return reinterpret_cast<void*>(GetProcAddress(dll, n)); };
    reset = reinterpret_cast<fakeWv2ResetFn>(sym("fakeWv2Reset"));
    get = reinterpret_cast<fakeWv2GetFn>(sym("fakeWv2Get"));
    postMessage = reinterpret_cast<fakeWv2PostFn>(sym("fakeWv2Post"));
    navigate = reinterpret_cast<fakeWv2NavigateFn>(sym("fakeWv2Navigate"));
    newWindow = reinterpret_cast<fakeWv2NewWindowFn>(sym("fakeWv2NewWindow"));
    fail = reinterpret_cast<fakeWv2FailFn>(sym("fakeWv2Fail"));
    object = reinterpret_cast<fakeWv2ObjectFn>(sym("fakeWv2Object"));
    return reset && get && postMessage && navigate && newWindow && fail && object;
  }
  // Two calls: the first, with no buffer, gives the length n. The second fills n + 1 wide
  // characters so the terminator fits, and the resize drops that terminator again.
  std::wstring text(const char* key) const {
    int n = get(key, nullptr, 0);
    std::wstring s(size_t(n) + 1, L'\0');
    get(key, s.data(), n + 1);
    s.resize(size_t(n));
    return s;
  }
};

// Each slot the host calls, by its documented position (IUnknown's three
// first), answers to the method of that name.
TEST(WebView2Slots, EverySlotTheHostCallsIsWhereTheReferencePutsIt) {
  fake f;
  ASSERT_TRUE(f.load()) << "no stand-in loader at " << win::narrow(fakePath());
  enum args { none, flag, ptr, twoPtrs };
  struct slot {
    const char* object;
    int index;
    const wchar_t* name;
    args kind;
  };
  // Each row gives an object of the fake, a vtable index, the method expected at that index, and
  // the argument shape used to call it.
  const slot slots[] = {
      {"environment", 3, L"CreateCoreWebView2Controller", twoPtrs},
      {"controller", 4, L"put_IsVisible", flag},
      {"controller", 6, L"put_Bounds", ptr},  // a RECT by value travels as a pointer on x64
      {"controller", 12, L"MoveFocus", flag},
      {"controller", 23, L"NotifyParentWindowPositionChanged", none},
      {"controller", 24, L"Close", none},
      {"controller", 25, L"get_CoreWebView2", ptr},
      {"webview", 3, L"get_Settings", ptr},
      {"webview", 6, L"NavigateToString", ptr},
      {"webview", 7, L"add_NavigationStarting", twoPtrs},
      {"webview", 17, L"add_FrameNavigationStarting", twoPtrs},
      {"webview", 25, L"add_ProcessFailed", twoPtrs},
      {"webview", 27, L"AddScriptToExecuteOnDocumentCreated", twoPtrs},
      {"webview", 28, L"RemoveScriptToExecuteOnDocumentCreated", ptr},
      {"webview", 29, L"ExecuteScript", twoPtrs},
      {"webview", 33, L"PostWebMessageAsString", ptr},
      {"webview", 34, L"add_WebMessageReceived", twoPtrs},
      {"webview", 44, L"add_NewWindowRequested", twoPtrs},
      {"settings", 6, L"put_IsWebMessageEnabled", flag},
      {"settings", 10, L"put_IsStatusBarEnabled", flag},
      {"settings", 12, L"put_AreDevToolsEnabled", flag},
      {"settings", 16, L"put_AreHostObjectsAllowed", flag},
      {"navargs", 3, L"get_Uri", ptr},
      {"navargs", 4, L"get_IsUserInitiated", ptr},
      {"navargs", 8, L"put_Cancel", flag},
      {"msgargs", 3, L"get_Source", ptr},
      {"msgargs", 5, L"TryGetWebMessageAsString", ptr},
      {"newwinargs", 3, L"get_Uri", ptr},
      {"newwinargs", 6, L"put_Handled", flag},
      {"newwinargs", 8, L"get_IsUserInitiated", ptr},
      {"failargs", 3, L"get_ProcessFailedKind", ptr},
  };
  // Reset before the sweep so "last" reflects only these calls, and again afterwards so no
  // recorded state reaches later tests.
  f.reset(fakeWv2Normal);
  for (const slot& s : slots) {
    IUnknown* o = f.object(s.object);
    ASSERT_NE(o, nullptr) << s.object;
    // A COM object's first pointer-sized field is its vtable, so indexing it calls a slot directly
    // by position, with no interface header involved.
    void** vtbl = *reinterpret_cast<void***>(o);
    // Zeroed, aligned scratch space for out-parameters, so a slot that writes through its pointer
    // argument has room.
    alignas(16) unsigned char out[64] = {};
    RECT rect{0, 0, 10, 10};
    // Only controller slot 6, put_Bounds, reads its argument as a RECT, so it gets a real one;
    // every other pointer slot gets the scratch buffer.
    void* p = s.index == 6 && std::string(s.object) == "controller" ? static_cast<void*>(&rect) : out;
    HRESULT hr = S_OK;
    switch (s.kind) {
      case none: hr = reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*)>(vtbl[s.index])(o); break;
      case flag: hr = reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*, int)>(vtbl[s.index])(o, 0); break;
      case ptr: hr = reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*, void*)>(vtbl[s.index])(o, p); break;
      case twoPtrs:
        // Event adders and the rest get a null handler and token. The HRESULT is ignored because
        // only the fake's record of which method ran is checked.
        hr = reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*, void*, void*)>(vtbl[s.index])(o, nullptr, nullptr);
        break;
    }
    (void)hr;
    // "last" names the method the fake saw most recently, so a slot at the wrong index shows up as
    // a name mismatch.
    EXPECT_EQ(win::narrow(f.text("last")), win::narrow(s.name)) << s.object << " slot " << s.index;
  }
  f.reset(fakeWv2Normal);
}

class WebViewWindow : public ::testing::Test {
 protected:
  // Each test starts after the display probe, with the fake loader loaded and in its normal mode.
  void SetUp() override {
    // Wine without a display driver creates no windows at all.
    HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    if (!probe) GTEST_SKIP() << "no display for windows";
    DestroyWindow(probe);
    ASSERT_TRUE(f.load()) << "no stand-in loader at " << win::narrow(fakePath());
    f.reset(fakeWv2Normal);
  }
  void TearDown() override {
    if (f.reset) f.reset(fakeWv2Normal);
    pumpFor(50);
  }

  windowOptions options(const std::string& title = "Tarn", int w = 640, int h = 480) {
    // Centred placement with dev tools off; the settings and placement checks below expect exactly
    // these values.
    return {.title = title, .width = w, .height = h, .centred = true, .icon = 1, .devTools = false};
  }

  std::unique_ptr<windowHost> open(const windowOptions& o) {
    // Passes the fake loader's path explicitly, unlike windowHost::create, which looks only beside
    // the executable.
    auto w = win::createWebViewWindow(o, fakePath());
    EXPECT_TRUE(w) << (w ? "" : w.error().text());
    // On failure the EXPECT has already recorded the error text, and the caller asserts on the
    // null.
    return w ? std::move(*w) : nullptr;
  }

  // Runs this thread's messages until pred holds or ms pass.
  static bool pumpUntil(const std::function<bool()>& pred, int ms = 5000) {
    // The deadline comes from a steady clock, so changes to the wall clock can't stretch or cut
    // the wait.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      MSG m;
      while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        // A WM_QUIT is taken off the queue and discarded rather than dispatched.
        if (m.message == WM_QUIT) continue;
        TranslateMessage(&m);
        DispatchMessageW(&m);
      }
      // Sleeps up to 10 ms or until input arrives. MWMO_INPUTAVAILABLE also wakes for input that
      // is already queued, so the loop doesn't stall on a message it has not yet removed.
      MsgWaitForMultipleObjectsEx(0, nullptr, 10, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
    return true;
  }
  static void pumpFor(int ms) {
    // The predicate never holds, so this always runs the full time and returns false.
    pumpUntil([] { return false; }, ms);
  }

  // Loads a page and waits until the engine has started on it.
  void load(windowHost& w, const std::string& html) {
    w.loadHTML(html);
    // "ownnav" stays empty until the fake rules on the host's own navigation. On timeout the
    // recorded calls are printed.
    ASSERT_TRUE(pumpUntil([&] { return !f.text("ownnav").empty(); })) << win::narrow(f.text("calls"));
    // Entries end with a space, so exactly "allowed " means one navigation of the host's own
    // document, and it was allowed.
    ASSERT_EQ(f.text("ownnav"), L"allowed ") << "the host's own document was turned away";
  }

  static SIZE client(HWND h) {
    RECT r;
    GetClientRect(h, &r);
    return {r.right - r.left, r.bottom - r.top};
  }
  static SIZE px(HWND h, int w, int hgt) {
    // Converts 96-DPI units to the window's pixels: at 144 DPI, 640 × 480 becomes 960 × 720.
    UINT dpi = GetDpiForWindow(h);
    return {MulDiv(w, int(dpi), 96), MulDiv(hgt, int(dpi), 96)};
  }

  // Runs the dashboard at exe; window: whether it must open its window.
  // Answers its output.
  std::string runDashboard(const std::wstring& exe, bool window) {
    // Tags every failure below with the executable's path, since the test runs more than one copy.
    SCOPED_TRACE(win::narrow(exe));
    // Any request the dashboard makes stays on this machine.
    SetEnvironmentVariableW(L"HERON_API", L"http://127.0.0.1:9");
    // Its output tells a fault at the end apart from a clean end: under Wine
    // both may give the exit code 0.
    test::child c("the dashboard", exe, {}, {}, {.flags = 0, .inExeFolder = false});
    // Cleared right after the child starts; the child already has it, and later tests must not.
    SetEnvironmentVariableW(L"HERON_API", nullptr);
    // No process means the start failed. The empty output makes the callers' text searches fail
    // too.
    if (!c.proc) {
      ADD_FAILURE() << win::errorText(GetLastError());
      return {};
    }
    HWND h = nullptr;
    // Waits up to 20 s for a visible window with this class and title, or for the child to end,
    // pumping the child's output on each round.
    pumpUntil([&] {
      c.pump();
      h = FindWindowW(L"HeronVPNWindow", L"Tarn");
      return (h && IsWindowVisible(h)) || c.ended();
    }, 20000);
    // When no window is expected, any window is itself a failure. Closing it still lets finish
    // below end the child normally.
    if (h && !window) {
      ADD_FAILURE() << "a window opened with neither loader nor runtime";
      PostMessageW(h, WM_CLOSE, 0, 0);
    } else if (h) {
      EXPECT_TRUE(IsZoomed(h)) << "the dashboard opens maximised";
      // The size it returns to is checked with the host above: here the
      // maximise follows the resize at once, and Wine without a window manager
      // mixes up the two (see the note there).
      ShowWindow(h, SW_RESTORE);
      pumpFor(200);
      // Asks for 200 × 150. The window's minimum must clamp this, so the client area stays at
      // least 940 × 620 at 96 DPI, scaled through px for other DPIs.
      SetWindowPos(h, nullptr, 0, 0, 200, 150, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
      pumpFor(200);
      RECT small;
      GetClientRect(h, &small);
      SIZE least = px(h, 940, 620);
      EXPECT_GE(small.right, least.cx) << "no smaller than 940 × 620";
      EXPECT_GE(small.bottom, least.cy);
      PostMessageW(h, WM_CLOSE, 0, 0);
    } else if (window) {
      ADD_FAILURE() << "the dashboard showed no window";
    }
    // Waits up to 15 s. A child still running then is reported instead of checking its exit code.
    if (c.finish(15000, false))
      EXPECT_EQ(c.code, 0u) << "closing the window ends the dashboard with 0";
    else
      ADD_FAILURE() << "the dashboard kept running after its window closed";
    std::string out = c.text;
    EXPECT_EQ(out.find("Unhandled"), std::string::npos) << "the dashboard faulted on its way out: " << out;
    EXPECT_EQ(out.find("terminate"), std::string::npos) << out;
    return out;
  }

  // The fake loader, loaded from fakePath by SetUp for every test in this fixture.
  fake f;
};

TEST_F(WebViewWindow, NoLoaderNoRuntimeOrAFailedControllerIsAnErrorAndLeavesNoWindow) {
  struct failure {
    std::wstring loader;
    int mode;
    std::string says;
  };
  const failure cases[] = {
      {L"C:\\nowhere\\WebView2Loader.dll", fakeWv2Normal, "the WebView2 runtime isn’t installed"},
      {fakePath(), fakeWv2NoRuntime, "the WebView2 runtime isn’t installed"},
      {fakePath(), fakeWv2ControllerFails, "the web engine didn’t start"},
  };
  for (const auto& c : cases) {
    // Each case resets the fake to its mode. The mode number in the title keeps each case's window
    // title distinct for the FindWindowW check.
    f.reset(c.mode);
    std::string title = "Tarn failing " + std::to_string(c.mode);
    auto w = win::createWebViewWindow(options(title), c.loader);
    ASSERT_FALSE(w) << title;
    EXPECT_NE(w.error().text().find(c.says), std::string::npos) << w.error().text();
    // A failed create must also leave behind no window it may have made along the way.
    EXPECT_EQ(FindWindowW(L"HeronVPNWindow", win::widen(title).c_str()), nullptr) << title;
  }
  // The public entry looks beside the executable only, where no loader lies.
  f.reset(fakeWv2Normal);
  auto w = windowHost::create(options("Tarn beside"));
  ASSERT_FALSE(w);
  // Empty calls show that the fake in its own folder was never loaded through the public entry.
  EXPECT_EQ(f.text("calls"), L"") << "the stand-in in another folder was used";
}

TEST_F(WebViewWindow, TitleSizesMaximisedShowFocusAndEngineSettings) {
  auto w = open(options("Tarn", 640, 480));
  ASSERT_TRUE(w);
  HWND h = static_cast<HWND>(w->native());
  wchar_t title[64] = {};
  GetWindowTextW(h, title, 64);
  EXPECT_STREQ(title, L"Tarn");
  // px gives the expected client size at this DPI, e.g. 800 × 600 at 120 DPI for 640 × 480.
  SIZE want = px(h, 640, 480);
  EXPECT_EQ(client(h).cx, want.cx);
  EXPECT_EQ(client(h).cy, want.cy);

  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &mi);
  RECT wr;
  GetWindowRect(h, &wr);
  // Halving odd sums can round differently, hence the tolerance of 1 between the window's centre
  // and the work area's centre.
  EXPECT_NEAR((wr.left + wr.right) / 2, (mi.rcWork.left + mi.rcWork.right) / 2, 1);
  EXPECT_NEAR((wr.top + wr.bottom) / 2, (mi.rcWork.top + mi.rcWork.bottom) / 2, 1);

  EXPECT_EQ(f.text("env"), L"folder=null data=null options=null") << "the host's default folders";
  // Only web messages are enabled; dev tools, host objects and the status bar are all off.
  EXPECT_EQ(f.text("settings"), L"devtools=0 hostobjects=0 statusbar=0 webmessage=1");
  // The engine's parent window is this very HWND, recorded by the fake as its number.
  EXPECT_EQ(f.text("parent"), std::to_wstring(reinterpret_cast<UINT_PTR>(h)));

  w->setMinSize(500, 400);
  MINMAXINFO mm{};
  // Sent directly, so the handler's answer is read without any resize. The expected minimum track
  // size is the 500 × 400 client minimum grown by the overlapped frame at this DPI.
  SendMessageW(h, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mm));
  SIZE least = px(h, 500, 400);
  RECT frame{0, 0, least.cx, least.cy};
  AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0, GetDpiForWindow(h));
  EXPECT_EQ(mm.ptMinTrackSize.x, frame.right - frame.left);
  EXPECT_EQ(mm.ptMinTrackSize.y, frame.bottom - frame.top);

  w->setSize(700, 500);
  want = px(h, 700, 500);
  EXPECT_EQ(client(h).cx, want.cx);
  EXPECT_EQ(client(h).cy, want.cy);

  // Wine without a window manager applies the X server's late answer to the
  // resize above after a maximise that follows at once; real Windows does not.
  pumpFor(200);
  w->showMaximised();
  pumpFor(100);
  EXPECT_TRUE(IsZoomed(h));
  EXPECT_TRUE(IsWindowVisible(h));
  SIZE big = client(h);
  EXPECT_GT(big.cx, want.cx);
  // After maximising, the controller's bounds must equal the whole client rectangle, starting at 0
  // 0.
  EXPECT_EQ(f.text("bounds"), L"0 0 " + std::to_wstring(big.cx) + L" " + std::to_wstring(big.cy))
      << "the page follows the client area";

  ShowWindow(h, SW_RESTORE);
  pumpFor(100);
  // want still holds the 700 × 500 set above, so restoring must return there and not to the 640 ×
  // 480 from open.
  EXPECT_EQ(client(h).cx, want.cx) << "restoring returns to the default size";
  EXPECT_EQ(client(h).cy, want.cy);

  // The search starts at the old length, so only calls recorded after the activation count.
  std::wstring before = f.text("calls");
  SendMessageW(h, WM_ACTIVATE, WA_ACTIVE, 0);
  EXPECT_NE(f.text("calls").find(L"MoveFocus", before.size()), std::wstring::npos) << "focus goes into the page";
}

TEST_F(WebViewWindow, PageCallsCarryTheNonceAndSettleThroughTheBridge) {
  auto w = open(options());
  ASSERT_TRUE(w);
  std::string echoed;
  // Counts handler runs across both bindings; the ignored messages further down must leave it at
  // 3.
  int calls = 0;
  w->bind("hv_echo", [&](const std::string& a) -> std::expected<std::string, std::string> {
    calls++;
    echoed = a;
    return a;
  });
  w->bind("hv_fail", [&](const std::string&) -> std::expected<std::string, std::string> {
    calls++;
    return std::unexpected("nope");
  });
  load(*w, "<p>hi</p>");
  EXPECT_EQ(f.text("html"), L"<p>hi</p>");

  std::wstring script = f.text("script");
  EXPECT_NE(script.find(L"\"hv_echo\""), std::wstring::npos);
  EXPECT_NE(script.find(L"\"hv_fail\""), std::wstring::npos);
  EXPECT_NE(script.find(L"window !== window.top"), std::wstring::npos) << "frames never get the functions";
  // "nonce = '" is nine characters long, so the nonce starts at at + 9 and runs for 32 lowercase
  // hex characters up to the closing quote.
  auto at = script.find(L"nonce = '");
  ASSERT_NE(at, std::wstring::npos);
  std::wstring nonce = script.substr(at + 9, 32);
  EXPECT_EQ(nonce.find_first_not_of(L"0123456789abcdef"), std::wstring::npos);
  EXPECT_EQ(script[at + 9 + 32], L'\'');

  // Builds a call in the page's message format, with args [1,"a"]. The handler receives the args
  // array's JSON text.
  auto message = [&](const std::wstring& n, int id, const std::wstring& name) {
    return L"{\"nonce\":\"" + n + L"\",\"id\":" + std::to_wstring(id) + L",\"name\":\"" + name +
           L"\",\"args\":[1,\"a\"]}";
  };
  // 0 means the fake delivered the message. The handler runs before postMessage returns, so echoed
  // is already set when it is checked.
  ASSERT_EQ(f.postMessage(L"about:blank", message(nonce, 1, L"hv_echo").c_str(), 1), 0);
  EXPECT_EQ(echoed, "[1,\"a\"]");
  f.postMessage(L"about:blank", message(nonce, 2, L"hv_fail").c_str(), 1);
  f.postMessage(L"about:blank", message(nonce, 3, L"hv_none").c_str(), 1);
  f.postMessage(L"data:text/html;charset=utf-8;base64,PHA+", message(nonce, 4, L"hv_echo").c_str(), 1);
  // Three runs: the echo, the failure, and the echo sent from the data: source. hv_none has no
  // handler and is answered without a call.
  EXPECT_EQ(calls, 3) << "the page's address may also show as the data address it was loaded from";
  // Each answer is [id, ok, value]; a failure carries the handler's text, or the missing
  // function's name, as a JSON string.
  EXPECT_EQ(f.text("posted"),
            L"[1,true,[1,\"a\"]]\n"
            L"[2,false,\"nope\"]\n"
            L"[3,false,\"no page function named hv_none\"]\n"
            L"[4,true,[1,\"a\"]]\n");
  EXPECT_EQ(f.text("executed"), L"") << "answers go back as messages, never as scripts";

  struct ignored {
    const wchar_t* source;
    std::wstring text;
    int asString;
    const char* why;
  };
  const ignored cases[] = {
      {L"about:blank", message(L"0123456789abcdef0123456789abcdef", 4, L"hv_echo"), 1, "wrong nonce"},
      {L"https://evil.example/", message(nonce, 5, L"hv_echo"), 1, "another document"},
      {L"about:blank", message(nonce, 6, L"hv_echo"), 0, "not a string"},
      {L"about:blank", L"{\"nonce\":\"" + nonce + L"\",\"name\":\"hv_echo\",\"args\":[]}", 1, "no id"},
      {L"about:blank", L"not json", 1, "not JSON"},
  };
  // Snapshot of the answers so far. Each ignored message must leave both this and calls unchanged,
  // getting no answer at all.
  std::wstring settled = f.text("posted");
  for (const auto& c : cases) {
    f.postMessage(c.source, c.text.c_str(), c.asString);
    EXPECT_EQ(calls, 3) << c.why;
    EXPECT_EQ(f.text("posted"), settled) << c.why;
  }
}

// A 25 MB file's text (35 MB of base64) reaches its handler; a message far
// past the limit is refused, its promise settled, the handler never called.
TEST_F(WebViewWindow, LargeCallsArriveAndFarLargerAreRefused) {
  auto w = open(options());
  ASSERT_TRUE(w);
  std::vector<size_t> sizes;
  w->bind("hv_sandbox", [&](const std::string& a) -> std::expected<std::string, std::string> {
    sizes.push_back(a.size());
    return "true";
  });
  load(*w, "<p>hi</p>");
  std::wstring script = f.text("script");
  auto at = script.find(L"nonce = '");
  ASSERT_NE(at, std::wstring::npos);
  std::wstring nonce = script.substr(at + 9, 32);
  auto message = [&](int id, size_t n) {
    return L"{\"nonce\":\"" + nonce + L"\",\"id\":" + std::to_wstring(id) +
           L",\"name\":\"hv_sandbox\",\"args\":[\"f.bin\",\"" + std::wstring(n, L'A') + L"\"]}";
  };
  // 34952536 is 4 × ceil(26214400 / 3), the base64 length of 25 MB. 48 << 20 is 50331648
  // characters, past the 40 MB limit.
  f.postMessage(L"about:blank", message(1, 34952536).c_str(), 1);
  f.postMessage(L"about:blank", message(2, size_t(48) << 20).c_str(), 1);
  // The handler sees the args text: ["f.bin"," before the data and "] after it add 12 characters.
  // The second message never reaches it.
  EXPECT_EQ(sizes, std::vector<size_t>{34952536 + 12});
  EXPECT_EQ(f.text("posted"), L"[1,true,true]\n"
                              L"[2,false,\"that\u2019s more than Tarn takes in one call (40 MB)\"]\n");
}

TEST_F(WebViewWindow, OnlyTheOwnDocumentStaysAndACrashedPageIsLoadedAgain) {
  auto w = open(options());
  ASSERT_TRUE(w);
  w->bind("hv_state", [](const std::string&) -> std::expected<std::string, std::string> { return "{}"; });
  load(*w, "<p>home</p>");

  struct nav {
    const wchar_t* uri;
    int user, frame;
  };
  // No user-initiated https:// here: that one goes to the user's browser.
  const nav away[] = {
      {L"https://example.com/", 0, 0},
      {L"data:text/html,<p>elsewhere</p>", 0, 0},
      {L"about:blank", 0, 0},
      {L"file:///C:/windows/win.ini", 1, 0},
      {L"http://127.0.0.1/", 0, 1},
  };
  // Each foreign navigation (automatic, user-initiated to a file: address, or inside a frame) gets
  // 1 from the fake, as does the window request below.
  for (const auto& n : away) EXPECT_EQ(f.navigate(n.uri, n.user, n.frame), 1) << win::narrow(n.uri);
  EXPECT_EQ(f.newWindow(L"https://example.com/", 0), 1) << "no page opens a window";

  // Reports a renderer crash. The host must load its page again, which adds a second allowed
  // navigation of its own document.
  ASSERT_EQ(f.fail(wv2::RenderProcessExited), 0);
  ASSERT_TRUE(pumpUntil([&] { return f.text("ownnav") == L"allowed allowed "; })) << win::narrow(f.text("ownnav"));
  // Two navigations in all: the first load and the reload after the crash, with the same HTML.
  EXPECT_EQ(f.text("navigations"), L"2");
  EXPECT_EQ(f.text("html"), L"<p>home</p>");
}

TEST_F(WebViewWindow, PostRunsOnTheWindowThreadAndQuitOrCloseEndsTheLoop) {
  auto w = open(options());
  ASSERT_TRUE(w);
  HWND h = static_cast<HWND>(w->native());
  DWORD self = GetCurrentThreadId();
  // Atomic because the guard thread reads done while this thread writes it.
  std::atomic<DWORD> ranOn{0};
  std::atomic<bool> done{false};
  // Should the loop never end, closing the window ends it after a while.
  std::jthread guard([&](std::stop_token st) {
    // Polls every 50 ms for at most 200 rounds, about 10 s, then closes the window so run()
    // returns even if quit() has no effect.
    for (int i = 0; i < 200 && !st.stop_requested() && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!done) PostMessageW(h, WM_CLOSE, 0, 0);
  });
  // The job is posted from another thread, and the join completes before run starts. So the job
  // waits in the queue until the window thread's loop runs it.
  std::thread([&] {
    w->post([&] {
      ranOn = GetCurrentThreadId();
      w->quit();
    });
  }).join();
  w->run();
  done = true;
  EXPECT_EQ(ranOn.load(), self);
  // The window must still exist; only the loop has ended.
  EXPECT_TRUE(IsWindow(h)) << "quit() ends the loop, not the window";

  // WM_CLOSE comes from another thread; run must return once the window is destroyed.
  std::thread([&] { PostMessageW(h, WM_CLOSE, 0, 0); }).join();
  w->run();
  EXPECT_FALSE(IsWindow(h)) << "the loop ended because the window closed";
  bool late = false;
  // Posted after the window is gone; the pump below would run it if it were queued anywhere on
  // this thread.
  w->post([&] { late = true; });
  pumpFor(100);
  EXPECT_FALSE(late) << "a job posted after the window went is dropped";
}

TEST(WebView2Runtime, VersionFoldersAndRegisteredPaths) {
  // Exactly four dot-separated numbers make a version: 120.0.2210.91 gives {120, 0, 2210, 91}.
  EXPECT_EQ(win::parseRuntimeVersion(L"120.0.2210.91"), (win::runtimeVersion{120, 0, 2210, 91}));
  // The rejects cover an empty string, too few or too many parts, a letter, an empty part, a
  // leading space, and a part too large.
  for (const wchar_t* bad : {L"", L"120", L"120.0.2210", L"120.0.2210.91.1", L"120.0.x.91", L"120..2210.91",
                             L" 120.0.2210.91", L"1234567.0.0.0"})
    EXPECT_FALSE(win::parseRuntimeVersion(bad)) << win::narrow(bad);
  EXPECT_LT(*win::parseRuntimeVersion(L"86.0.615.99"), win::kMinRuntime);
  EXPECT_FALSE(*win::parseRuntimeVersion(L"86.0.616.0") < win::kMinRuntime);

  EXPECT_TRUE(win::plainAbsoluteFolder(L"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\120.0.2210.91"));
  // Rejected: relative, UNC, \\?\-prefixed and drive-relative paths, dot and dot-dot segments,
  // doubled separators, forward slashes, a colon after the drive, and a root without a drive.
  for (const wchar_t* bad : {L"EdgeWebView\\120.0.2210.91", L"\\\\server\\share\\120.0.2210.91",
                             L"\\\\?\\C:\\x\\120.0.2210.91", L"C:relative\\120.0.2210.91", L"C:\\a\\..\\120.0.2210.91",
                             L"C:\\a\\.\\120.0.2210.91", L"C:\\a\\\\120.0.2210.91", L"C:/a/120.0.2210.91",
                             L"C:\\a:stream\\120.0.2210.91", L"\\a\\120.0.2210.91"})
    EXPECT_FALSE(win::plainAbsoluteFolder(bad)) << win::narrow(bad);
}

// Without WebView2Loader.dll the host finds the runtime through its
// registration and starts it through its own engine library.
TEST_F(WebViewWindow, WithoutTheLoaderTheRegisteredRuntimeStartsTheEngine) {
  // A second fake bound to the fake runtime's engine library, separate from the fixture's fake
  // loader f.
  fake rt;
  ASSERT_TRUE(rt.load(runtimeDll(L"120.0.2210.91"))) << "no stand-in runtime";
  // A loader path that doesn't exist, so the host has to fall back on the registration.
  const std::wstring noLoader = L"C:\\nowhere\\WebView2Loader.dll";
  {
    // Scoped so this registration is deleted before the refused cases write their own.
    registeredRuntime reg(runtimeFolder(L"120.0.2210.91"));
    ASSERT_TRUE(reg.ok);
    rt.reset(fakeWv2Normal);
    auto w = win::createWebViewWindow(options("Tarn built-in"), noLoader);
    ASSERT_TRUE(w) << w.error().text();
    // rfind from position 0 checks that the calls begin with environment creation followed by
    // controller creation.
    EXPECT_EQ(rt.text("calls").rfind(L"CreateWebViewEnvironmentWithOptionsInternal CreateCoreWebView2Controller", 0), 0u)
        << win::narrow(rt.text("calls"));
    // The loader's default data folder, beside the (writable) program.
    wchar_t self[MAX_PATH];
    // GetModuleFileNameW returns the path's length, which bounds the string built from the buffer.
    std::wstring exe(self, GetModuleFileNameW(nullptr, self, MAX_PATH));
    // data is the executable's full path with ".WebView2" appended.
    EXPECT_EQ(rt.text("env"), L"check=1 type=0 data=" + exe + L".WebView2 options=null");
    EXPECT_EQ(f.text("calls"), L"") << "the loader stand-in elsewhere was used";
    // Destroys the first window before the second one is created.
    w->reset();
    // The variable the companion sets wins, as with the loader.
    SetEnvironmentVariableW(L"WEBVIEW2_USER_DATA_FOLDER", L"C:\\heron\\pet-webview");
    rt.reset(fakeWv2Normal);
    auto p = win::createWebViewWindow(options("Tarn built-in pet"), noLoader);
    // Cleared as soon as create returns, so it doesn't reach the refused cases.
    SetEnvironmentVariableW(L"WEBVIEW2_USER_DATA_FOLDER", nullptr);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(rt.text("env"), L"check=1 type=0 data=C:\\heron\\pet-webview options=null");
  }
  // Refused registrations: too old, a relative path, a folder without the engine.
  struct refused {
    std::wstring folder;
    std::string says;
  };
  const refused cases[] = {
      {runtimeFolder(L"85.0.564.40"), "the WebView2 runtime 85.0.564.40 is too old (this app needs 86.0.616.0 or later)"},
      {L"fakewv2runtime\\120.0.2210.91", "the WebView2 runtime’s registration doesn’t lead to its engine"},
      {exeFolder() + L"120.0.2210.91", "the WebView2 runtime’s registration doesn’t lead to its engine"},
  };
  // Each case's registration is deleted at the end of its iteration. None may call into the
  // runtime or leave a window.
  for (const auto& c : cases) {
    registeredRuntime reg(c.folder);
    ASSERT_TRUE(reg.ok);
    rt.reset(fakeWv2Normal);
    auto w = win::createWebViewWindow(options("Tarn refused"), noLoader);
    ASSERT_FALSE(w) << win::narrow(c.folder);
    EXPECT_EQ(w.error().text(), c.says);
    EXPECT_EQ(rt.text("calls"), L"") << win::narrow(c.folder);
    EXPECT_EQ(FindWindowW(L"HeronVPNWindow", L"Tarn refused"), nullptr);
  }
  // With the loader beside it, the loader is used even when a runtime is registered.
  registeredRuntime reg(runtimeFolder(L"120.0.2210.91"));
  // The registration above lives until the test ends. Even so, open must use the fake loader at
  // fakePath and leave the runtime untouched.
  rt.reset(fakeWv2Normal);
  auto w = open(options("Tarn loader first"));
  ASSERT_TRUE(w);
  EXPECT_EQ(rt.text("calls"), L"");
  EXPECT_NE(f.text("calls"), L"");
}

// Steps 6 to 11 of the dashboard through the real program: with the stand-in
// loader beside a copy of it (run.sh puts both in bin\dash), and through the
// built-in loader from a copy alone (bin\dashalone) with the stand-in runtime
// registered. With neither, it ends at once with 0.
TEST_F(WebViewWindow, DashboardOpensMaximisedAtItsSizesAndEndsWhenClosed) {
  std::wstring exe = exeFolder() + L"dash\\HeronVPN.exe";
  // The copy beside a loader decides whether the test runs at all; once it runs, the copy without
  // a loader must exist too.
  if (GetFileAttributesW(exe.c_str()) == INVALID_FILE_ATTRIBUTES) GTEST_SKIP() << "no dashboard beside a loader";
  runDashboard(exe, true);
  std::wstring alone = exeFolder() + L"dashalone\\HeronVPN.exe";
  ASSERT_NE(GetFileAttributesW(alone.c_str()), INVALID_FILE_ATTRIBUTES);
  {
    registeredRuntime reg(runtimeFolder(L"120.0.2210.91"));
    ASSERT_TRUE(reg.ok);
    runDashboard(alone, true);
  }
  // The registration's scope has ended, so this run has neither a loader nor a runtime and must
  // end without a window.
  std::string out = runDashboard(alone, false);
  EXPECT_NE(out.find("the WebView2 runtime isn’t installed"), std::string::npos) << out;
}

}  // namespace

}  // namespace heron
