#include "platform/pagebridge.h"
#include "platform/window.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "core/crypto.h"
#include "core/jsonutil.h"
#include "platform/shell.h"
#include "platform/windows/sysdll.h"
#include "platform/windows/webview2.h"
#include "platform/windows/webview2host.h"
#include "platform/windows/wide.h"
#include "platform/windows/wv2loader.h"

namespace heron {

namespace {

using namespace wv2;

constexpr const wchar_t* kClass = L"HeronVPNWindow";
constexpr UINT kRunPosted = WM_APP + 1;
constexpr UINT kQuit = WM_APP + 2;
// A document loaded from a string is announced as a data address and then
// has about:blank; every other navigation is cancelled, so a document of
// either kind in the window is ours.
bool isOwnAddress(const std::wstring& u) { return u == L"about:blank" || u.starts_with(L"data:text/html"); }

using win::callback;

using envDone = callback<EnvironmentCompletedHandler, IID_EnvironmentCompletedHandler, HRESULT, Environment*>;
using controllerDone = callback<ControllerCompletedHandler, IID_ControllerCompletedHandler, HRESULT, Controller*>;
using navStarting = callback<NavigationStartingEventHandler, IID_NavigationStartingEventHandler, WebView*,
                             NavigationStartingEventArgs*>;
using messageReceived = callback<WebMessageReceivedEventHandler, IID_WebMessageReceivedEventHandler, WebView*,
                                 WebMessageReceivedEventArgs*>;
using newWindow = callback<NewWindowRequestedEventHandler, IID_NewWindowRequestedEventHandler, WebView*,
                           NewWindowRequestedEventArgs*>;
using processFailed =
    callback<ProcessFailedEventHandler, IID_ProcessFailedEventHandler, WebView*, ProcessFailedEventArgs*>;
using scriptAdded = callback<AddScriptCompletedHandler, IID_AddScriptCompletedHandler, HRESULT, LPCWSTR>;

template <class T>
void release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// A string the engine allocated, freed when it goes.
struct engineText {
  LPWSTR p = nullptr;
  ~engineText() {
    if (p) CoTaskMemFree(p);
  }
  std::wstring str() const { return p ? std::wstring(p) : std::wstring(); }
};

// Jobs for the window's thread; it outlives the window for the threads that
// still hold it.
struct postBox {
  std::mutex mu;
  HWND hwnd = nullptr;
  std::deque<std::function<void()>> jobs;
};

int scaled(int v, UINT dpi) { return MulDiv(v, int(dpi ? dpi : 96), 96); }

// The per-window DPI functions came with Windows 10 1607; before it the
// screen's DPI and the system's frame metrics stand in.
UINT dpiOf(HWND h) {
  if (auto f = win::dpi().GetDpiForWindow) return f(h);
  HDC dc = GetDC(h);
  int d = dc ? GetDeviceCaps(dc, LOGPIXELSX) : 0;
  if (dc) ReleaseDC(h, dc);
  return d > 0 ? UINT(d) : 96;
}

// The window size whose client area is r, at dpi.
void frameFor(RECT& r, DWORD style, UINT dpi) {
  if (auto f = win::dpi().AdjustWindowRectExForDpi)
    f(&r, style, FALSE, 0, dpi);
  else
    AdjustWindowRectEx(&r, style, FALSE, 0);
}

class webviewWindow final : public windowHost {
 public:
  webviewWindow(const windowOptions& o, win::webView2Engine engine)
      : opts_(o), engine_(std::move(engine)), nonce_(hexText(randomBytes(16))), box_(std::make_shared<postBox>()) {}

  ~webviewWindow() override {
    *alive_ = false;
    destroying_ = true;
    if (hwnd_) DestroyWindow(hwnd_);
    dropEngine();
    if (bigIcon_) DestroyIcon(bigIcon_);
    if (smallIcon_) DestroyIcon(smallIcon_);
    // The loader stays loaded: the engine may still run code of it.
    if (comReady_) CoUninitialize();
  }

  Error open() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) return Error("the window’s thread can’t host the web engine: " + win::errorText(DWORD(hr)));
    comReady_ = true;
    dataFolder_ = win::dashboardDataFolder();

    HINSTANCE inst = GetModuleHandleW(nullptr);
    static ATOM cls = [inst] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.style = CS_HREDRAW | CS_VREDRAW;
      wc.lpfnWndProc = wndProc;
      wc.hInstance = inst;
      wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
      wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
      wc.lpszClassName = kClass;
      return RegisterClassExW(&wc);
    }();
    if (!cls) return Error("the window class: " + win::errorText(GetLastError()));

    std::wstring title = win::widen(opts_.title);
    hwnd_ = CreateWindowExW(0, kClass, title.c_str(), kStyle, CW_USEDEFAULT, CW_USEDEFAULT, 100, 100, nullptr,
                            nullptr, inst, this);
    if (!hwnd_) return Error("the window can’t be created: " + win::errorText(GetLastError()));
    {
      std::lock_guard l(box_->mu);
      box_->hwnd = hwnd_;
    }
    if (opts_.icon != 0) {
      bigIcon_ = static_cast<HICON>(LoadImageW(inst, MAKEINTRESOURCEW(opts_.icon), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
      smallIcon_ = static_cast<HICON>(LoadImageW(inst, MAKEINTRESOURCEW(opts_.icon), IMAGE_ICON,
                                                 GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
      if (bigIcon_) SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(bigIcon_));
      if (smallIcon_) SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_));
    }
    placeClient(opts_.width, opts_.height, opts_.centred);

    startEngine();
    // The engine answers through this thread's messages; create() reports its
    // failure at once rather than leaving a blank window.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(win::kEngineStartMs);
    bool quitSeen = false;
    int quitCode = 0;
    while (!engineDone_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      MsgWaitForMultipleObjectsEx(0, nullptr, DWORD(left.count()), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
      MSG m;
      while (!engineDone_ && PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        if (m.message == WM_QUIT) {
          quitSeen = true;
          quitCode = int(m.wParam);
          continue;
        }
        TranslateMessage(&m);
        DispatchMessageW(&m);
      }
    }
    if (quitSeen) PostQuitMessage(quitCode);
    if (!engineDone_) return Error("the web engine didn’t start in time");
    if (FAILED(engineErr_)) return engineError(engineErr_);
    return {};
  }

  void* native() override { return hwnd_; }

  void setMinSize(int width, int height) override {
    minW_ = width;
    minH_ = height;
  }

  void setSize(int width, int height) override {
    if (!hwnd_) return;
    UINT dpi = dpiOf(hwnd_);
    RECT r{0, 0, scaled(width, dpi), scaled(height, dpi)};
    frameFor(r, kStyle, dpi);
    int w = r.right - r.left, h = r.bottom - r.top;
    WINDOWPLACEMENT wp{};
    wp.length = sizeof wp;
    GetWindowPlacement(hwnd_, &wp);
    RECT& n = wp.rcNormalPosition;
    int cx = (n.left + n.right) / 2, cy = (n.top + n.bottom) / 2;
    if (IsZoomed(hwnd_) || IsIconic(hwnd_)) {
      // Only the size it returns to changes; the state stays.
      n = RECT{cx - w / 2, cy - h / 2, cx - w / 2 + w, cy - h / 2 + h};
      SetWindowPlacement(hwnd_, &wp);
      return;
    }
    RECT cur;
    GetWindowRect(hwnd_, &cur);
    cx = (cur.left + cur.right) / 2;
    cy = (cur.top + cur.bottom) / 2;
    SetWindowPos(hwnd_, nullptr, cx - w / 2, cy - h / 2, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
  }

  void showMaximised() override {
    if (!hwnd_) return;
    ShowWindow(hwnd_, SW_SHOWMAXIMIZED);
    // A program started with a hidden-window start-up (the companion starts
    // the dashboard so) has its first show turned into a hide.
    if (!IsWindowVisible(hwnd_)) ShowWindow(hwnd_, SW_SHOWMAXIMIZED);
    UpdateWindow(hwnd_);
  }

  void show() override {
    if (!hwnd_) return;
    ShowWindow(hwnd_, SW_SHOW);
    UpdateWindow(hwnd_);
  }

  void bind(const std::string& name, handler fn) override {
    handlers_[name] = std::move(fn);
    bridgeStale_ = true;
  }

  void loadHTML(const std::string& html) override {
    html_ = win::widen(html);
    haveHtml_ = true;
    navigate();
  }

  void run() override {
    if (!hwnd_) return;
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }

  void post(std::function<void()> fn) override {
    std::lock_guard l(box_->mu);
    if (!box_->hwnd) return;
    box_->jobs.push_back(std::move(fn));
    if (box_->jobs.size() == 1) PostMessageW(box_->hwnd, kRunPosted, 0, 0);
  }

  void quit() override {
    std::lock_guard l(box_->mu);
    if (box_->hwnd) PostMessageW(box_->hwnd, kQuit, 0, 0);
  }

 private:
  static constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW;

  // Gives the window a client area of width × height (in 96-dpi units),
  // centred on the primary screen's work area when asked.
  void placeClient(int width, int height, bool centred) {
    UINT dpi = dpiOf(hwnd_);
    RECT r{0, 0, scaled(width, dpi), scaled(height, dpi)};
    frameFor(r, kStyle, dpi);
    int w = r.right - r.left, h = r.bottom - r.top;
    UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
    int x = 0, y = 0;
    if (centred) {
      MONITORINFO mi{};
      mi.cbSize = sizeof mi;
      GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &mi);
      const RECT& wa = mi.rcWork;
      // A window larger than the screen keeps its title bar on it.
      x = std::max<int>(wa.left, wa.left + (wa.right - wa.left - w) / 2);
      y = std::max<int>(wa.top, wa.top + (wa.bottom - wa.top - h) / 2);
    } else {
      flags |= SWP_NOMOVE;
    }
    SetWindowPos(hwnd_, nullptr, x, y, w, h, flags);
  }

  Error engineError(HRESULT hr) const {
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return Error("the WebView2 runtime isn’t installed");
    return Error("the web engine didn’t start: " + win::errorText(DWORD(hr)));
  }

  void engineFailed(HRESULT hr) {
    engineErr_ = FAILED(hr) ? hr : E_FAIL;
    engineDone_ = true;
  }

  // Environment, then the controller for this window; both answer later on
  // this thread.
  void startEngine() {
    engineDone_ = false;
    engineErr_ = S_OK;
    auto alive = alive_;
    auto* done = new envDone([this, alive](HRESULT hr, Environment* env) -> HRESULT {
      if (!*alive) return S_OK;
      if (FAILED(hr) || !env) {
        engineFailed(hr);
        return S_OK;
      }
      release(env_);
      env_ = env;
      env_->AddRef();
      auto* made = new controllerDone([this, alive](HRESULT hr, Controller* c) -> HRESULT {
        if (!*alive) {
          if (c) c->Close();
          return S_OK;
        }
        if (FAILED(hr) || !c) {
          engineFailed(hr);
          return S_OK;
        }
        controller_ = c;
        controller_->AddRef();
        HRESULT setup = configure();
        if (FAILED(setup)) {
          engineFailed(setup);
          return S_OK;
        }
        engineDone_ = true;
        if (haveHtml_) navigate();  // a restarted engine shows the page again
        return S_OK;
      });
      HRESULT r = env_->CreateCoreWebView2Controller(hwnd_, made);
      made->Release();
      if (FAILED(r)) engineFailed(r);
      return S_OK;
    });
    // The installed runtime; the engine's default place for the browser data
    // unless the program's folder can't be written.
    HRESULT hr = engine_.create(dataFolder_.empty() ? nullptr : dataFolder_.c_str(), done);
    done->Release();
    if (FAILED(hr)) engineFailed(hr);
  }

  HRESULT configure() {
    HRESULT hr = controller_->get_CoreWebView2(&view_);
    if (FAILED(hr) || !view_) return FAILED(hr) ? hr : E_NOINTERFACE;
    Settings* s = nullptr;
    if (SUCCEEDED(view_->get_Settings(&s)) && s) {
      s->put_AreDevToolsEnabled(opts_.devTools ? TRUE : FALSE);
      s->put_AreHostObjectsAllowed(FALSE);
      s->put_IsStatusBarEnabled(FALSE);
      s->put_IsWebMessageEnabled(TRUE);
      s->Release();
    }
    EventToken t{};
    auto* nav = new navStarting([this](WebView*, NavigationStartingEventArgs* a) { return onNavigation(a); });
    view_->add_NavigationStarting(nav, &t);
    view_->add_FrameNavigationStarting(nav, &t);
    nav->Release();
    auto* msg = new messageReceived([this](WebView*, WebMessageReceivedEventArgs* a) { return onMessage(a); });
    view_->add_WebMessageReceived(msg, &t);
    msg->Release();
    auto* popup = new newWindow([](WebView*, NewWindowRequestedEventArgs* a) { return onNewWindow(a); });
    view_->add_NewWindowRequested(popup, &t);
    popup->Release();
    auto* failed = new processFailed([this](WebView*, ProcessFailedEventArgs* a) { return onProcessFailed(a); });
    view_->add_ProcessFailed(failed, &t);
    failed->Release();
    bridgeStale_ = true;
    bridgeId_.clear();
    fitView();
    controller_->put_IsVisible(TRUE);
    return S_OK;
  }

  void dropEngine() {
    if (controller_) controller_->Close();
    release(view_);
    release(controller_);
    release(env_);
    bridgeId_.clear();
    bridgePending_ = false;
    ownNavigations_ = 0;
  }

  void fitView() {
    if (!controller_ || !hwnd_) return;
    RECT r;
    GetClientRect(hwnd_, &r);
    controller_->put_Bounds(r);
  }

  // Calls carry this window's nonce; only the top document gets the functions.
  std::wstring bridgeScript() const {
    return win::widen(pagebridge::script(handlers_, nonce_, "window.chrome.webview",
                                         "window !== window.top || !window.chrome || !window.chrome.webview",
                                         pagebridge::settleBy::message));
  }

  // Loads the page once the bridge for the current bindings is in place, so
  // the page never starts without its functions.
  void navigate() {
    if (!view_ || !haveHtml_ || bridgePending_) return;
    if (bridgeStale_) {
      bridgeStale_ = false;
      bridgePending_ = true;
      if (!bridgeId_.empty()) view_->RemoveScriptToExecuteOnDocumentCreated(bridgeId_.c_str());
      bridgeId_.clear();
      auto alive = alive_;
      auto* done = new scriptAdded([this, alive](HRESULT hr, LPCWSTR id) -> HRESULT {
        if (!*alive) return S_OK;
        bridgePending_ = false;
        if (SUCCEEDED(hr) && id) bridgeId_ = id;
        navigate();
        return S_OK;
      });
      HRESULT hr = view_->AddScriptToExecuteOnDocumentCreated(bridgeScript().c_str(), done);
      done->Release();
      if (FAILED(hr)) bridgePending_ = false;
      else return;
    }
    ownNavigations_++;
    if (FAILED(view_->NavigateToString(html_.c_str()))) ownNavigations_--;
  }

  // Only the host's own document stays in the window: a link to the web goes
  // to the user's browser.
  HRESULT onNavigation(NavigationStartingEventArgs* a) {
    if (!a) return S_OK;
    engineText uri;
    a->get_Uri(&uri.p);
    std::wstring u = uri.str();
    if (ownNavigations_ > 0 && isOwnAddress(u)) {
      ownNavigations_--;
      return S_OK;
    }
    a->put_Cancel(TRUE);
    BOOL user = FALSE;
    a->get_IsUserInitiated(&user);
    if (user && u.starts_with(L"https://")) shell::openAddress(win::narrow(u));
    return S_OK;
  }

  // No page opens windows of its own.
  static HRESULT onNewWindow(NewWindowRequestedEventArgs* a) {
    if (!a) return S_OK;
    a->put_Handled(TRUE);
    engineText uri;
    a->get_Uri(&uri.p);
    BOOL user = FALSE;
    a->get_IsUserInitiated(&user);
    std::wstring u = uri.str();
    if (user && u.starts_with(L"https://")) shell::openAddress(win::narrow(u));
    return S_OK;
  }

  HRESULT onProcessFailed(ProcessFailedEventArgs* a) {
    ProcessFailedKind kind = RenderProcessExited;
    if (a) a->get_ProcessFailedKind(&kind);
    if (kind == RenderProcessExited || kind == RenderProcessUnresponsive) {
      // A dead page would leave a blank window; loading it again restores it.
      navigate();
    } else if (kind == BrowserProcessExited) {
      // The whole engine is gone; a new one is started, within reason.
      auto now = std::chrono::steady_clock::now();
      if (now - lastRestart_ > std::chrono::minutes(1)) restarts_ = 0;
      lastRestart_ = now;
      if (++restarts_ > 3) return S_OK;
      // Not from inside the dead engine's own callback.
      post([this] {
        dropEngine();
        startEngine();
      });
    }
    return S_OK;
  }

  HRESULT onMessage(WebMessageReceivedEventArgs* a) {
    if (!a) return S_OK;
    engineText source, text;
    if (FAILED(a->get_Source(&source.p)) || !isOwnAddress(source.str())) return S_OK;
    if (FAILED(a->TryGetWebMessageAsString(&text.p)) || !text.p) return S_OK;
    // Answered by a message back to the page: a script run for every answer
    // cost the engine a compile and a round of its own on each poll.
    if (auto m = pagebridge::message(win::narrow(text.str()), nonce_, handlers_))
      if (view_) view_->PostWebMessageAsString(win::widen(*m).c_str());
    return S_OK;
  }

  void runPosted() {
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard l(box_->mu);
      jobs.swap(box_->jobs);
    }
    for (auto& fn : jobs)
      if (*alive_) fn();
  }

  LRESULT handle(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
      case WM_GETMINMAXINFO:
        if (minW_ > 0 || minH_ > 0) {
          UINT dpi = dpiOf(h);
          RECT r{0, 0, scaled(minW_, dpi), scaled(minH_, dpi)};
          frameFor(r, kStyle, dpi);
          auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
          mm->ptMinTrackSize.x = r.right - r.left;
          mm->ptMinTrackSize.y = r.bottom - r.top;
          return 0;
        }
        break;
      case WM_SIZE:
        // The view gets no messages of its own when the window is minimised;
        // hiding it makes the page hidden, which stops its rendering and frames.
        if (controller_) controller_->put_IsVisible(wp == SIZE_MINIMIZED ? FALSE : TRUE);
        if (wp != SIZE_MINIMIZED) fitView();
        return 0;
      case WM_MOVE:
        if (controller_) controller_->NotifyParentWindowPositionChanged();
        break;
      case WM_ACTIVATE:
        if (opts_.focusOnActivate && LOWORD(wp) != WA_INACTIVE && !HIWORD(wp) && controller_) controller_->MoveFocus(MoveFocusProgrammatic);
        break;
      case WM_DPICHANGED: {
        auto* r = reinterpret_cast<RECT*>(lp);
        SetWindowPos(h, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case kRunPosted:
        runPosted();
        return 0;
      case kQuit:
        PostQuitMessage(0);
        return 0;
      case WM_DESTROY: {
        {
          std::lock_guard l(box_->mu);
          box_->hwnd = nullptr;
          box_->jobs.clear();
        }
        dropEngine();
        // Closing the window ends the loop; the destructor's own destroy does not.
        if (!destroying_) PostQuitMessage(0);
        return 0;
      }
      case WM_NCDESTROY:
        hwnd_ = nullptr;
        break;
    }
    return DefWindowProcW(h, msg, wp, lp);
  }

  static LRESULT CALLBACK wndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* self = static_cast<webviewWindow*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
      self->hwnd_ = h;
      SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<webviewWindow*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    if (!self) return DefWindowProcW(h, msg, wp, lp);
    LRESULT r = self->handle(h, msg, wp, lp);
    if (msg == WM_NCDESTROY) SetWindowLongPtrW(h, GWLP_USERDATA, 0);
    return r;
  }

  windowOptions opts_;
  win::webView2Engine engine_;
  std::wstring dataFolder_;
  HWND hwnd_ = nullptr;
  HICON bigIcon_ = nullptr, smallIcon_ = nullptr;
  bool comReady_ = false;
  bool destroying_ = false;

  Environment* env_ = nullptr;
  Controller* controller_ = nullptr;
  WebView* view_ = nullptr;
  bool engineDone_ = false;
  HRESULT engineErr_ = S_OK;
  int restarts_ = 0;
  std::chrono::steady_clock::time_point lastRestart_{};

  int minW_ = 0, minH_ = 0;
  pagebridge::handlers handlers_;
  std::string nonce_;
  std::wstring html_;
  bool haveHtml_ = false;
  bool bridgeStale_ = true;
  bool bridgePending_ = false;
  std::wstring bridgeId_;
  int ownNavigations_ = 0;

  std::shared_ptr<postBox> box_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

namespace win {

std::expected<std::unique_ptr<windowHost>, Error> createWebViewWindow(const windowOptions& o,
                                                                      const std::wstring& loaderPath) {
  auto engine = findWebView2(loaderPath);
  if (!engine) return std::unexpected(engine.error());
  auto w = std::make_unique<webviewWindow>(o, std::move(*engine));
  if (Error e = w->open()) return std::unexpected(e);
  return std::unique_ptr<windowHost>(std::move(w));
}

}  // namespace win

std::expected<std::unique_ptr<windowHost>, Error> windowHost::create(const windowOptions& o) {
  return win::createWebViewWindow(o, win::loaderBesideExe());
}

}  // namespace heron
