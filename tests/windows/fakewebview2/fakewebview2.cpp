// A stand-in WebView2Loader.dll for tests under Wine, which has no WebView2:
// an engine that answers asynchronously through the caller's message loop,
// as the real one does, and records every call.
#include "fakewebview2.h"

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/windows/webview2.h"

using namespace heron::wv2;

namespace {

// Everything the fake has been told or has seen, read back through fakeWv2Get and cleared by
// fakeWv2Reset.
struct record {
  int mode = fakeWv2Normal;
  std::vector<std::wstring> calls;
  std::wstring envArgs, script, html, executed, posted, bounds, parent, ownNav;
  // -1 means the setting was never written; each put_ on the settings object stores 1 or 0.
  int devTools = -1, hostObjects = -1, statusBar = -1, webMessage = -1;
  int navigations = 0, scripts = 0;
  // Registered event handlers, one per event, each holding a reference taken by keep; a later add
  // replaces the earlier one.
  NavigationStartingEventHandler* nav = nullptr;
  NavigationStartingEventHandler* frameNav = nullptr;
  WebMessageReceivedEventHandler* msg = nullptr;
  NewWindowRequestedEventHandler* popup = nullptr;
  ProcessFailedEventHandler* failed = nullptr;
};
// Single shared record for every object the fake hands out, so all of them report into the same
// calls list.
record R;

// Appends the call's name to the log and returns S_OK, so a method can both record and succeed in
// one return.
HRESULT note(const wchar_t* name) {
  R.calls.emplace_back(name);
  return S_OK;
}

// Copies s with its terminator into CoTaskMemAlloc memory, which the caller frees with
// CoTaskMemFree; null if the allocation fails.
LPWSTR dup(const std::wstring& s) {
  auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  if (p) memcpy(p, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
  return p;
}

// Pending callbacks keyed by timer id, so fire can tell which one its timer stands for.
std::map<UINT_PTR, std::function<void()>> later_;

void CALLBACK fire(HWND, UINT, UINT_PTR id, DWORD) {
  // SetTimer timers repeat, so each one is killed on its first tick to make the callback run once.
  KillTimer(nullptr, id);
  auto it = later_.find(id);
  if (it == later_.end()) return;
  // The callback is moved out and its entry erased before it runs, so it may call later itself
  // without touching a map entry in use.
  auto fn = std::move(it->second);
  later_.erase(it);
  fn();
}

// Runs fn from the caller's message loop, as the engine answers.
void later(std::function<void()> fn) {
  // A thread timer with no window fires only when this thread's message loop dispatches WM_TIMER,
  // so the answer always comes after the caller has returned.
  UINT_PTR id = SetTimer(nullptr, 0, 0, fire);
  if (id) later_[id] = std::move(fn);
}

template <class T>
void keep(T*& slot, T* h) {
  if (h) h->AddRef();
  if (slot) slot->Release();
  slot = h;
}

// COM base for every fake object: it starts with one reference that belongs to whoever created it,
// and it answers QueryInterface only for IUnknown and the iid it was built with.
template <class I>
struct object : I {
  explicit object(const GUID& iid) : iid_(iid) {}
  virtual ~object() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    // Any other interface gets E_NOINTERFACE with *out nulled.
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, iid_)) {
      *out = static_cast<I*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs_); }
  ULONG STDMETHODCALLTYPE Release() override {
    LONG n = --refs_;
    // Deletes itself when the last reference goes; the virtual destructor makes that reach derived
    // members such as controller's view.
    if (n == 0) delete this;
    return ULONG(n);
  }
  LONG refs_ = 1;
  GUID iid_;
};

// Two levels so that the stringized name is already a literal when the L prefix is pasted onto it.
#define WIDE2(x) L##x
#define WIDE(x) WIDE2(x)
// A vtable slot the tests do not use: it logs its own name and returns E_NOTIMPL through the comma
// operator.
#define UNUSED_SLOT(name, ...) \
  HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { return note(WIDE(#name)), E_NOTIMPL; }

struct settings final : object<Settings> {
  settings() : object(IID_Settings) {}
  UNUSED_SLOT(get_IsScriptEnabled, BOOL*)
  UNUSED_SLOT(put_IsScriptEnabled, BOOL)
  UNUSED_SLOT(get_IsWebMessageEnabled, BOOL*)
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL v) override {
    // Stored as 1 or 0 so fakeWv2Get("settings") can tell a written FALSE from the -1 of never
    // written.
    R.webMessage = v ? 1 : 0;
    return note(L"put_IsWebMessageEnabled");
  }
  UNUSED_SLOT(get_AreDefaultScriptDialogsEnabled, BOOL*)
  UNUSED_SLOT(put_AreDefaultScriptDialogsEnabled, BOOL)
  UNUSED_SLOT(get_IsStatusBarEnabled, BOOL*)
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) override {
    R.statusBar = v ? 1 : 0;
    return note(L"put_IsStatusBarEnabled");
  }
  UNUSED_SLOT(get_AreDevToolsEnabled, BOOL*)
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override {
    R.devTools = v ? 1 : 0;
    return note(L"put_AreDevToolsEnabled");
  }
  UNUSED_SLOT(get_AreDefaultContextMenusEnabled, BOOL*)
  UNUSED_SLOT(put_AreDefaultContextMenusEnabled, BOOL)
  UNUSED_SLOT(get_AreHostObjectsAllowed, BOOL*)
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL v) override {
    R.hostObjects = v ? 1 : 0;
    return note(L"put_AreHostObjectsAllowed");
  }
};

struct navArgs final : object<NavigationStartingEventArgs> {
  // A navigation event whose handler may set cancel; raiseNavigation reads cancel back after
  // Invoke.
  navArgs(std::wstring u, bool user) : object(IID_NavigationStartingEventArgs), uri(std::move(u)), user(user) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override {
    note(L"get_Uri");
    if (!v) return E_POINTER;
    *v = dup(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override {
    note(L"get_IsUserInitiated");
    if (!v) return E_POINTER;
    *v = user;
    return S_OK;
  }
  UNUSED_SLOT(get_IsRedirected, BOOL*)
  UNUSED_SLOT(get_RequestHeaders, Unused**)
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* v) override {
    note(L"get_Cancel");
    if (!v) return E_POINTER;
    *v = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override {
    // Each call overwrites the earlier one, so the last value the handler puts decides the result.
    cancel = v;
    return note(L"put_Cancel");
  }
  UNUSED_SLOT(get_NavigationId, UINT64*)
  std::wstring uri;
  BOOL user;
  BOOL cancel = FALSE;
};

struct msgArgs final : object<WebMessageReceivedEventArgs> {
  // isString chooses whether TryGetWebMessageAsString gives the message or fails.
  msgArgs(std::wstring s, std::wstring m, bool str)
      : object(IID_WebMessageReceivedEventArgs), source(std::move(s)), message(std::move(m)), isString(str) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* v) override {
    note(L"get_Source");
    if (!v) return E_POINTER;
    *v = dup(source);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* v) override {
    note(L"get_WebMessageAsJson");
    if (!v) return E_POINTER;
    *v = dup(message);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* v) override {
    note(L"TryGetWebMessageAsString");
    if (!v) return E_POINTER;
    *v = nullptr;
    // A message posted as JSON has no string form, so this answers E_INVALIDARG.
    if (!isString) return E_INVALIDARG;
    *v = dup(message);
    return S_OK;
  }
  std::wstring source, message;
  bool isString;
};

struct newWinArgs final : object<NewWindowRequestedEventArgs> {
  newWinArgs(std::wstring u, bool user) : object(IID_NewWindowRequestedEventArgs), uri(std::move(u)), user(user) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override {
    note(L"get_Uri");
    if (!v) return E_POINTER;
    *v = dup(uri);
    return S_OK;
  }
  UNUSED_SLOT(put_NewWindow, WebView*)
  UNUSED_SLOT(get_NewWindow, WebView**)
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override {
    handled = v;
    return note(L"put_Handled");
  }
  UNUSED_SLOT(get_Handled, BOOL*)
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override {
    note(L"get_IsUserInitiated");
    if (!v) return E_POINTER;
    *v = user;
    return S_OK;
  }
  std::wstring uri;
  BOOL user;
  BOOL handled = FALSE;
};

struct failArgs final : object<ProcessFailedEventArgs> {
  explicit failArgs(int k) : object(IID_ProcessFailedEventArgs), kind(k) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(ProcessFailedKind* v) override {
    note(L"get_ProcessFailedKind");
    if (!v) return E_POINTER;
    *v = ProcessFailedKind(kind);
    return S_OK;
  }
  int kind;
};

// Gives the handler a fresh event and reports what it decided: 1 cancelled, 0 allowed, -1 when no
// handler is registered for the main or frame event.
int raiseNavigation(const std::wstring& uri, bool user, bool frame) {
  NavigationStartingEventHandler* h = frame ? R.frameNav : R.nav;
  if (!h) return -1;
  auto* a = new navArgs(uri, user);
  // The sender is null, so a handler must not rely on it.
  h->Invoke(nullptr, a);
  int cancelled = a->cancel ? 1 : 0;
  a->Release();
  return cancelled;
}

struct webview final : object<WebView> {
  webview() : object(IID_WebView) {}
  HRESULT STDMETHODCALLTYPE get_Settings(Settings** v) override {
    note(L"get_Settings");
    if (!v) return E_POINTER;
    *v = new settings();
    return S_OK;
  }
  UNUSED_SLOT(get_Source, LPWSTR*)
  UNUSED_SLOT(Navigate, LPCWSTR)
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
    note(L"NavigateToString");
    if (!html) return E_INVALIDARG;
    R.html = html;
    R.navigations++;
    // The engine turns the text into a data address and announces it first.
    later([] {
      int r = raiseNavigation(L"data:text/html;charset=utf-8;base64,PHA+", true, false);
      R.ownNav += r == 0 ? L"allowed " : L"cancelled ";
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(NavigationStartingEventHandler* h, EventToken* t) override {
    keep(R.nav, h);
    // Fixed token per event type; remove_ is unimplemented, so a handler stays until fakeWv2Reset.
    if (t) t->value = 1;
    return note(L"add_NavigationStarting");
  }
  UNUSED_SLOT(remove_NavigationStarting, EventToken)
  UNUSED_SLOT(add_ContentLoading, Unused*, EventToken*)
  UNUSED_SLOT(remove_ContentLoading, EventToken)
  UNUSED_SLOT(add_SourceChanged, Unused*, EventToken*)
  UNUSED_SLOT(remove_SourceChanged, EventToken)
  UNUSED_SLOT(add_HistoryChanged, Unused*, EventToken*)
  UNUSED_SLOT(remove_HistoryChanged, EventToken)
  UNUSED_SLOT(add_NavigationCompleted, Unused*, EventToken*)
  UNUSED_SLOT(remove_NavigationCompleted, EventToken)
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(NavigationStartingEventHandler* h, EventToken* t) override {
    keep(R.frameNav, h);
    if (t) t->value = 2;
    return note(L"add_FrameNavigationStarting");
  }
  UNUSED_SLOT(remove_FrameNavigationStarting, EventToken)
  UNUSED_SLOT(add_FrameNavigationCompleted, Unused*, EventToken*)
  UNUSED_SLOT(remove_FrameNavigationCompleted, EventToken)
  UNUSED_SLOT(add_ScriptDialogOpening, Unused*, EventToken*)
  UNUSED_SLOT(remove_ScriptDialogOpening, EventToken)
  UNUSED_SLOT(add_PermissionRequested, Unused*, EventToken*)
  UNUSED_SLOT(remove_PermissionRequested, EventToken)
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ProcessFailedEventHandler* h, EventToken* t) override {
    keep(R.failed, h);
    if (t) t->value = 3;
    return note(L"add_ProcessFailed");
  }
  UNUSED_SLOT(remove_ProcessFailed, EventToken)
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR js, AddScriptCompletedHandler* h) override {
    note(L"AddScriptToExecuteOnDocumentCreated");
    if (!js) return E_INVALIDARG;
    R.script = js;
    // Ids count up from script-1 across calls until the next reset.
    std::wstring id = L"script-" + std::to_wstring(++R.scripts);
    if (h) {
      // The handler is kept alive until its deferred Invoke, then released.
      h->AddRef();
      later([h, id] {
        h->Invoke(S_OK, id.c_str());
        h->Release();
      });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override {
    return note(L"RemoveScriptToExecuteOnDocumentCreated");
  }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR js, ExecuteScriptCompletedHandler* h) override {
    note(L"ExecuteScript");
    if (!js) return E_INVALIDARG;
    R.executed += js;
    R.executed += L"\n";
    if (h) {
      h->AddRef();
      later([h] {
        // Every script completes with the JSON text null.
        h->Invoke(S_OK, L"null");
        h->Release();
      });
    }
    return S_OK;
  }
  UNUSED_SLOT(CapturePreview, int, IStream*, Unused*)
  UNUSED_SLOT(Reload)
  UNUSED_SLOT(PostWebMessageAsJson, LPCWSTR)
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
    note(L"PostWebMessageAsString");
    if (!text) return E_INVALIDARG;
    R.posted += text;
    R.posted += L"\n";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(WebMessageReceivedEventHandler* h, EventToken* t) override {
    keep(R.msg, h);
    if (t) t->value = 4;
    return note(L"add_WebMessageReceived");
  }
  UNUSED_SLOT(remove_WebMessageReceived, EventToken)
  UNUSED_SLOT(CallDevToolsProtocolMethod, LPCWSTR, LPCWSTR, Unused*)
  UNUSED_SLOT(get_BrowserProcessId, UINT32*)
  UNUSED_SLOT(get_CanGoBack, BOOL*)
  UNUSED_SLOT(get_CanGoForward, BOOL*)
  UNUSED_SLOT(GoBack)
  UNUSED_SLOT(GoForward)
  UNUSED_SLOT(GetDevToolsProtocolEventReceiver, LPCWSTR, Unused**)
  UNUSED_SLOT(Stop)
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(NewWindowRequestedEventHandler* h, EventToken* t) override {
    keep(R.popup, h);
    if (t) t->value = 5;
    return note(L"add_NewWindowRequested");
  }
  UNUSED_SLOT(remove_NewWindowRequested, EventToken)
};

struct controller final : object<Controller> {
  // The controller owns one reference to its webview and releases it in the destructor.
  controller() : object(IID_Controller), view(new webview()) {}
  ~controller() override { view->Release(); }
  UNUSED_SLOT(get_IsVisible, BOOL*)
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL) override { return note(L"put_IsVisible"); }
  UNUSED_SLOT(get_Bounds, RECT*)
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    // Stored as "left top right bottom" for fakeWv2Get("bounds").
    R.bounds = std::to_wstring(r.left) + L" " + std::to_wstring(r.top) + L" " + std::to_wstring(r.right) + L" " +
               std::to_wstring(r.bottom);
    return note(L"put_Bounds");
  }
  UNUSED_SLOT(get_ZoomFactor, double*)
  UNUSED_SLOT(put_ZoomFactor, double)
  UNUSED_SLOT(add_ZoomFactorChanged, Unused*, EventToken*)
  UNUSED_SLOT(remove_ZoomFactorChanged, EventToken)
  UNUSED_SLOT(SetBoundsAndZoomFactor, RECT, double)
  HRESULT STDMETHODCALLTYPE MoveFocus(MoveFocusReason) override { return note(L"MoveFocus"); }
  UNUSED_SLOT(add_MoveFocusRequested, Unused*, EventToken*)
  UNUSED_SLOT(remove_MoveFocusRequested, EventToken)
  UNUSED_SLOT(add_GotFocus, Unused*, EventToken*)
  UNUSED_SLOT(remove_GotFocus, EventToken)
  UNUSED_SLOT(add_LostFocus, Unused*, EventToken*)
  UNUSED_SLOT(remove_LostFocus, EventToken)
  UNUSED_SLOT(add_AcceleratorKeyPressed, Unused*, EventToken*)
  UNUSED_SLOT(remove_AcceleratorKeyPressed, EventToken)
  UNUSED_SLOT(get_ParentWindow, HWND*)
  UNUSED_SLOT(put_ParentWindow, HWND)
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    return note(L"NotifyParentWindowPositionChanged");
  }
  HRESULT STDMETHODCALLTYPE Close() override { return note(L"Close"); }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(WebView** v) override {
    note(L"get_CoreWebView2");
    if (!v) return E_POINTER;
    // Each call hands out a further reference to the same webview, so repeated calls see one
    // engine.
    view->AddRef();
    *v = view;
    return S_OK;
  }
  webview* view;
};

struct environment final : object<Environment> {
  environment() : object(IID_Environment) {}
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND parent, ControllerCompletedHandler* h) override {
    note(L"CreateCoreWebView2Controller");
    if (!h) return E_POINTER;
    // The parent window is recorded as the decimal value of its handle.
    R.parent = std::to_wstring(reinterpret_cast<UINT_PTR>(parent));
    h->AddRef();
    later([h] {
      // In fakeWv2ControllerFails mode the handler gets E_FAIL and no controller, but only once
      // the message loop runs.
      if (R.mode == fakeWv2ControllerFails) {
        h->Invoke(E_FAIL, nullptr);
      } else {
        auto* c = new controller();
        h->Invoke(S_OK, c);
        // Only the creation reference is dropped after Invoke, so the handler must AddRef the
        // controller to keep it.
        c->Release();
      }
      h->Release();
    });
    return S_OK;
  }
};

void dropHandlers() {
  // Handlers are released explicitly because assigning a fresh record would drop these pointers
  // without Release.
  keep(R.nav, static_cast<NavigationStartingEventHandler*>(nullptr));
  keep(R.frameNav, static_cast<NavigationStartingEventHandler*>(nullptr));
  keep(R.msg, static_cast<WebMessageReceivedEventHandler*>(nullptr));
  keep(R.popup, static_cast<NewWindowRequestedEventHandler*>(nullptr));
  keep(R.failed, static_cast<ProcessFailedEventHandler*>(nullptr));
}

}  // namespace

extern "C" {

// Records its arguments before the mode is checked, so even the no-runtime case shows up under
// "env".
__declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browserFolder, PCWSTR dataFolder, Unused* options, EnvironmentCompletedHandler* h) {
  note(L"CreateCoreWebView2EnvironmentWithOptions");
  R.envArgs = std::wstring(L"folder=") + (browserFolder ? browserFolder : L"null") + L" data=" +
              (dataFolder ? dataFolder : L"null") + L" options=" + (options ? L"set" : L"null");
  // The no-runtime mode fails synchronously, before a null handler would be reported.
  if (R.mode == fakeWv2NoRuntime) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  if (!h) return E_POINTER;
  h->AddRef();
  // The environment arrives later through the message loop, and the handler must AddRef it to keep
  // it past Invoke.
  later([h] {
    auto* env = new environment();
    h->Invoke(S_OK, env);
    env->Release();
    h->Release();
  });
  return S_OK;
}

// The runtime's own entry, for the built-in loader's tests (the same file
// stands as the engine library of a registered runtime).
__declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    BOOL checkRunning, int runtimeType, PCWSTR dataFolder, IUnknown* options, EnvironmentCompletedHandler* h) {
  note(L"CreateWebViewEnvironmentWithOptionsInternal");
  // The BOOL is recorded as its number, so TRUE shows as check=1.
  R.envArgs = std::wstring(L"check=") + std::to_wstring(checkRunning) + L" type=" + std::to_wstring(runtimeType) +
              L" data=" + (dataFolder ? dataFolder : L"null") + L" options=" + (options ? L"set" : L"null");
  if (R.mode == fakeWv2NoRuntime) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  if (!h) return E_POINTER;
  h->AddRef();
  later([h] {
    auto* env = new environment();
    h->Invoke(S_OK, env);
    env->Release();
    h->Release();
  });
  return S_OK;
}

__declspec(dllexport) void WINAPI fakeWv2Reset(int mode) {
  dropHandlers();
  // The mode is copied before the record is replaced, so the new record keeps it and nothing else.
  int keepMode = mode;
  R = record{};
  R.mode = keepMode;
}

// Gives the full length of the value without its terminator and copies at most cap-1 characters;
// for "abc" and cap 2 the buffer gets "a" and 3 is returned, so a call with no buffer sizes the
// next one.
__declspec(dllexport) int WINAPI fakeWv2Get(const char* key, wchar_t* buf, int cap) {
  std::string k = key ? key : "";
  std::wstring v;
  if (k == "calls" || k == "last") {
    if (k == "last") {
      v = R.calls.empty() ? L"" : R.calls.back();
    } else {
      // Every call name, each followed by a space, trailing one included.
      for (auto& c : R.calls) v += c + L" ";
    }
  } else if (k == "settings") {
    v = L"devtools=" + std::to_wstring(R.devTools) + L" hostobjects=" + std::to_wstring(R.hostObjects) +
        L" statusbar=" + std::to_wstring(R.statusBar) + L" webmessage=" + std::to_wstring(R.webMessage);
  } else if (k == "env") {
    v = R.envArgs;
  } else if (k == "script") {
    v = R.script;
  } else if (k == "html") {
    v = R.html;
  } else if (k == "executed") {
    v = R.executed;
  } else if (k == "posted") {
    v = R.posted;
  } else if (k == "bounds") {
    v = R.bounds;
  } else if (k == "parent") {
    v = R.parent;
  } else if (k == "navigations") {
    v = std::to_wstring(R.navigations);
  } else if (k == "ownnav") {
    v = R.ownNav;
  }
  if (buf && cap > 0) {
    size_t n = std::min<size_t>(v.size(), size_t(cap - 1));
    memcpy(buf, v.data(), n * sizeof(wchar_t));
    buf[n] = 0;
  }
  return int(v.size());
}

__declspec(dllexport) int WINAPI fakeWv2Post(const wchar_t* source, const wchar_t* message, int asString) {
  // -1 when no WebMessageReceived handler is registered; the message runs synchronously inside
  // this call.
  if (!R.msg) return -1;
  auto* a = new msgArgs(source ? source : L"", message ? message : L"", asString != 0);
  R.msg->Invoke(nullptr, a);
  a->Release();
  return 0;
}

__declspec(dllexport) int WINAPI fakeWv2Navigate(const wchar_t* uri, int userInitiated, int frame) {
  // Raises the event right away, not through the message loop, and returns raiseNavigation's 1, 0
  // or -1.
  return raiseNavigation(uri ? uri : L"", userInitiated != 0, frame != 0);
}

__declspec(dllexport) int WINAPI fakeWv2NewWindow(const wchar_t* uri, int userInitiated) {
  if (!R.popup) return -1;
  auto* a = new newWinArgs(uri ? uri : L"", userInitiated != 0);
  R.popup->Invoke(nullptr, a);
  // 1 if the handler put Handled TRUE; -1 if no handler is registered.
  int handled = a->handled ? 1 : 0;
  a->Release();
  return handled;
}

__declspec(dllexport) int WINAPI fakeWv2Fail(int kind) {
  // -1 with no ProcessFailed handler; kind goes to the handler unchecked as the failure kind.
  if (!R.failed) return -1;
  auto* a = new failArgs(kind);
  R.failed->Invoke(nullptr, a);
  a->Release();
  return 0;
}

// Each named object comes with a single reference that the caller must Release; an unknown name
// returns null.
__declspec(dllexport) IUnknown* WINAPI fakeWv2Object(const char* which) {
  std::string w = which ? which : "";
  if (w == "environment") return new environment();
  if (w == "controller") return new controller();
  if (w == "webview") return new webview();
  if (w == "settings") return new settings();
  if (w == "navargs") return new navArgs(L"https://example.com/", false);
  if (w == "msgargs") return new msgArgs(L"about:blank", L"{}", true);
  if (w == "newwinargs") return new newWinArgs(L"https://example.com/", false);
  if (w == "failargs") return new failArgs(1);
  return nullptr;
}
}
