/*
 * Declares the WebView2 COM interfaces as abstract structs of stdcall pure virtual methods, so
 * that a pointer the engine hands out can be called by slot position. The handler structs run the
 * other way: the host implements their single Invoke and gives them to an add_* slot or to an
 * asynchronous call, and the engine calls back with an HRESULT and a created object, or with a
 * sender and event args. Creation runs from the loader export named by kCreateEnvironment, called
 * as CreateEnvironmentFn. Its Environment then makes a Controller through
 * ControllerCompletedHandler. From Controller::get_CoreWebView2 the host reaches WebView and,
 * through get_Settings, Settings. Each add_* slot writes an EventToken that the matching remove_*
 * slot takes back.
 */
#pragma once
// The part of the WebView2 COM interface the window host uses, written from
// Microsoft's public reference (MinGW ships no WebView2 header). The slot order
// of every interface is the documented vtable order; an interface stops after
// the last slot the host calls. The handler interfaces, which the host
// implements, are complete.
#include <windows.h>
#include <objidl.h>

namespace heron::wv2 {

// Written by each add_* slot through its EventToken* out-parameter and passed back by value to the
// matching remove_* slot. It holds a single INT64 so that the by-value argument is the 8 bytes the
// engine expects, which the first static_assert below checks.
struct EventToken {
  INT64 value;
};

// Passed by value to Controller::MoveFocus. The explicit int base keeps it 4 bytes. The engine
// reads the raw integer, so the numbers given here must not be renumbered.
enum MoveFocusReason : int { MoveFocusProgrammatic = 0, MoveFocusNext = 1, MoveFocusPrevious = 2 };

// Written by ProcessFailedEventArgs::get_ProcessFailedKind as a raw 32-bit int. The engine's value
// is not checked against these four names, so a switch over it needs a default branch.
enum ProcessFailedKind : int {
  BrowserProcessExited = 0,
  RenderProcessExited = 1,
  RenderProcessUnresponsive = 2,
  FrameRenderProcessExited = 3,
};

// {b96d755e-0319-4e92-a296-23436f46a1fc}
inline constexpr GUID IID_Environment = {0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
// {4d00c0d1-9434-4eb6-8078-8697a560334f}
inline constexpr GUID IID_Controller = {0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
// {76eceacb-0462-4d94-ac83-423a6793775e}
inline constexpr GUID IID_WebView = {0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
// {e562e4f0-d7fa-43ac-8d71-c05150499f00}
inline constexpr GUID IID_Settings = {0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
// {4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d}
inline constexpr GUID IID_EnvironmentCompletedHandler = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
// {6c4819f3-c9b7-4260-8127-c9f5bde7f68c}
inline constexpr GUID IID_ControllerCompletedHandler = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
// {9adbe429-f36d-432b-9ddc-f8881fbd76e3}
inline constexpr GUID IID_NavigationStartingEventHandler = {
    0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
// {5b495469-e119-438a-9b18-7604f25f2e49}
inline constexpr GUID IID_NavigationStartingEventArgs = {
    0x5b495469, 0xe119, 0x438a, {0x9b, 0x18, 0x76, 0x04, 0xf2, 0x5f, 0x2e, 0x49}};
// {57213f19-00e6-49fa-8e07-898ea01ecbd2}
inline constexpr GUID IID_WebMessageReceivedEventHandler = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
// {0f99a40c-e962-4207-9e92-e3d542eff849}
inline constexpr GUID IID_WebMessageReceivedEventArgs = {
    0x0f99a40c, 0xe962, 0x4207, {0x9e, 0x92, 0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49}};
// {d4c185fe-c81c-4989-97af-2d3fa7ab5651}
inline constexpr GUID IID_NewWindowRequestedEventHandler = {
    0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
// {34acb11c-fc37-4418-9132-f9c21d1eafb9}
inline constexpr GUID IID_NewWindowRequestedEventArgs = {
    0x34acb11c, 0xfc37, 0x4418, {0x91, 0x32, 0xf9, 0xc2, 0x1d, 0x1e, 0xaf, 0xb9}};
// {79e0aea4-990b-42d9-aa1d-0fcc2e5bc7f1}
inline constexpr GUID IID_ProcessFailedEventHandler = {
    0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};
// {8155a9a4-1474-4a86-8cae-151b0fa6b8ca}
inline constexpr GUID IID_ProcessFailedEventArgs = {
    0x8155a9a4, 0x1474, 0x4a86, {0x8c, 0xae, 0x15, 0x1b, 0x0f, 0xa6, 0xb8, 0xca}};
// {b99369f3-9b11-47b5-bc6f-8e7895fcea17}
inline constexpr GUID IID_AddScriptCompletedHandler = {
    0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
// {49511172-cc67-4bca-9923-137112f4c4cc}
inline constexpr GUID IID_ExecuteScriptCompletedHandler = {
    0x49511172, 0xcc67, 0x4bca, {0x99, 0x23, 0x13, 0x71, 0x12, 0xf4, 0xc4, 0xcc}};

// Interfaces that only appear as parameters of slots the host never calls.
struct Unused;

// These forward declarations let the handler interfaces below name the engine's objects and event
// args in their Invoke parameters before those interfaces are defined.
struct Settings;
struct WebView;
struct Controller;
struct Environment;
struct NavigationStartingEventArgs;
struct WebMessageReceivedEventArgs;
struct NewWindowRequestedEventArgs;
struct ProcessFailedEventArgs;

// Handlers (implemented by the host): one Invoke each.
struct EnvironmentCompletedHandler : IUnknown {
  // Receives the result of a CreateEnvironmentFn call: errorCode is that creation's HRESULT and
  // created is the new Environment. This is the first callback of the setup chain.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, Environment* created) = 0;
};
struct ControllerCompletedHandler : IUnknown {
  // Receives the result of Environment::CreateCoreWebView2Controller. The Controller it carries is
  // the host's only way to reach the WebView, through get_CoreWebView2.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, Controller* created) = 0;
};
// The same handler type is taken by both add_NavigationStarting and add_FrameNavigationStarting.
// One implementation can therefore serve top-level navigations and frame navigations alike.
struct NavigationStartingEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(WebView* sender, NavigationStartingEventArgs* args) = 0;
};
// Registered with WebView::add_WebMessageReceived. The message itself is read from the args, as
// JSON or, when possible, as a string.
struct WebMessageReceivedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(WebView* sender, WebMessageReceivedEventArgs* args) = 0;
};
// Registered with WebView::add_NewWindowRequested. The args let the handler see the URI and mark
// the request as handled.
struct NewWindowRequestedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(WebView* sender, NewWindowRequestedEventArgs* args) = 0;
};
// Registered with WebView::add_ProcessFailed. The failure's kind is read from the args through
// get_ProcessFailedKind.
struct ProcessFailedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(WebView* sender, ProcessFailedEventArgs* args) = 0;
};
struct AddScriptCompletedHandler : IUnknown {
  // Called when AddScriptToExecuteOnDocumentCreated finishes. The id it delivers is the string
  // that RemoveScriptToExecuteOnDocumentCreated takes to drop that script again.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, LPCWSTR id) = 0;
};
struct ExecuteScriptCompletedHandler : IUnknown {
  // Called when ExecuteScript finishes, with the script's result serialized as JSON text rather
  // than as a typed value.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, LPCWSTR resultObjectAsJson) = 0;
};

// ICoreWebView2Environment, through CreateCoreWebView2Controller.
struct Environment : IUnknown {
  // This call is asynchronous: the Controller arrives through handler, not as a return value.
  // parentWindow is the HWND that will hold the web content. As slot 3, it comes right after
  // IUnknown's three slots.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND parentWindow,
                                                                 ControllerCompletedHandler* handler) = 0;
};

// ICoreWebView2Controller, complete.
struct Controller : IUnknown {
  // Slots 3 to 25 in declaration order, with IUnknown filling 0 to 2. For example, Close is the
  // twenty-second method declared here, so it sits at 3 + 21 = 24.
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* isVisible) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL isVisible) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;
  // Takes RECT by value, which copies the whole rectangle onto the call, so the struct's layout
  // must match the engine's.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* zoomFactor) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double zoomFactor) = 0;
  // Handler types the host never implements are declared as Unused*, an incomplete type. Such
  // slots still hold their vtable positions, so the slots after them line up, but they can only be
  // given nullptr or a cast pointer.
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(Unused* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double zoomFactor) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(MoveFocusReason reason) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(Unused* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(Unused* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(Unused* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(Unused* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parentWindow) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parentWindow) = 0;
  // Takes no arguments; it exists for the host to call after its parent window moves, so the
  // engine can update its position.
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  // The WebView pointer comes back through an out-parameter. Under COM rules it carries a
  // reference that the caller must Release.
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(WebView** coreWebView2) = 0;
};

// ICoreWebView2Settings, through put_AreHostObjectsAllowed.
struct Settings : IUnknown {
  // Each property is a get/put pair starting at slot 3, so the put of the k-th pair (counting from
  // 0) is at slot 3 + 2k + 1. For example, put_AreHostObjectsAllowed is pair 6: 3 + 12 + 1 = 16.
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL v) = 0;
};

// ICoreWebView2, through remove_NewWindowRequested.
struct WebView : IUnknown {
  // Starts at slot 3 and ends at remove_NewWindowRequested, slot 45. Every slot in between is
  // declared, including those the host does not call, because leaving one out would shift every
  // later slot down by one.
  virtual HRESULT STDMETHODCALLTYPE get_Settings(Settings** settings) = 0;
  // Under COM rules, a returned LPWSTR is allocated by the callee and freed by the caller with
  // CoTaskMemFree. The same holds for the other LPWSTR* out-parameters below.
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR htmlContent) = 0;
  // Registers a handler and writes the token that remove_NavigationStarting later takes. The same
  // pattern applies to each add_* slot.
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(NavigationStartingEventHandler* handler,
                                                           EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(Unused* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(Unused* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(Unused* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(Unused* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(NavigationStartingEventHandler* handler,
                                                                EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(Unused* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(Unused* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(Unused* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(ProcessFailedEventHandler* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventToken token) = 0;
  // Asynchronous: the script's id is delivered through handler, so removal can only start once
  // that callback has run.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR javaScript,
                                                                        AddScriptCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) = 0;
  // The result is delivered as JSON through handler, not returned, since the script runs in
  // another process.
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR javaScript, ExecuteScriptCompletedHandler* handler) = 0;
  // imageFormat is declared as a plain int so that it is passed as 4 bytes, like the enums above.
  virtual HRESULT STDMETHODCALLTYPE CapturePreview(int imageFormat, IStream* imageStream, Unused* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
  // Both post slots send to the page; they differ only in whether the text is sent as JSON or as a
  // string.
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR webMessageAsJson) = 0;
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR webMessageAsString) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(WebMessageReceivedEventHandler* handler,
                                                           EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR methodName, LPCWSTR parametersAsJson,
                                                               Unused* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* canGoBack) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* canGoForward) = 0;
  virtual HRESULT STDMETHODCALLTYPE GoBack() = 0;
  virtual HRESULT STDMETHODCALLTYPE GoForward() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR eventName, Unused** receiver) = 0;
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(NewWindowRequestedEventHandler* handler,
                                                           EventToken* token) = 0;
  // Slot 45, the last one declared here and the highest slot the layout test reaches.
  virtual HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventToken token) = 0;
};

// ICoreWebView2NavigationStartingEventArgs, complete.
struct NavigationStartingEventArgs : IUnknown {
  // Slot 3. The IID and the slot order must both match the engine's for a call through these args
  // to land correctly.
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* isUserInitiated) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* isRedirected) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RequestHeaders(Unused** requestHeaders) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) = 0;
  // Written during the handler's Invoke to cancel the navigation that the event reports.
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
  // An unsigned 64-bit identifier, which must stay UINT64 so that the out-parameter writes 8
  // bytes.
  virtual HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* navigationId) = 0;
};

// ICoreWebView2WebMessageReceivedEventArgs, complete.
struct WebMessageReceivedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* webMessageAsJson) = 0;
  // Named Try because it returns a failure HRESULT rather than text when the message cannot be
  // read as a string; get_WebMessageAsJson works for any message.
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* webMessageAsString) = 0;
};

// ICoreWebView2NewWindowRequestedEventArgs, through get_IsUserInitiated.
struct NewWindowRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_NewWindow(WebView* newWindow) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NewWindow(WebView** newWindow) = 0;
  // put_Handled comes before get_Handled here, so the slot of each is fixed by this order:
  // put_Handled is at 6.
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* isUserInitiated) = 0;
};

// ICoreWebView2ProcessFailedEventArgs, complete.
struct ProcessFailedEventArgs : IUnknown {
  // The only slot declared. The kind is written as a 4-byte ProcessFailedKind.
  virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(ProcessFailedKind* kind) = 0;
};

// What the engine passes by value, as Microsoft's reference declares it
// (EventRegistrationToken: one INT64; the enums: 32-bit ints), and interfaces
// that are one vtable pointer each. The slot order is checked by calling
// through a vtable of numbered slots (webview2_test.cpp).
static_assert(sizeof(EventToken) == 8 && sizeof(MoveFocusReason) == 4 && sizeof(ProcessFailedKind) == 4);
// None of the interfaces has a data member and each has only virtual methods, so an object is
// exactly one vtable pointer. Adding a data member, or a base that has one, would move the vtable
// pointer the engine expects at offset 0.
static_assert(sizeof(Environment) == sizeof(void*) && sizeof(Controller) == sizeof(void*) &&
              sizeof(WebView) == sizeof(void*) && sizeof(Settings) == sizeof(void*) &&
              sizeof(NavigationStartingEventArgs) == sizeof(void*) &&
              sizeof(WebMessageReceivedEventArgs) == sizeof(void*) &&
              sizeof(NewWindowRequestedEventArgs) == sizeof(void*) && sizeof(ProcessFailedEventArgs) == sizeof(void*));

// The loader's entry (WebView2Loader.dll).
using CreateEnvironmentFn = HRESULT(STDMETHODCALLTYPE*)(PCWSTR browserExecutableFolder, PCWSTR userDataFolder,
                                                         Unused* environmentOptions,
                                                         EnvironmentCompletedHandler* handler);
// A narrow string, naming an exported function. Whatever is found under this name is called as
// CreateEnvironmentFn, so that typedef's parameters and calling convention must match the export.
inline constexpr const char* kCreateEnvironment = "CreateCoreWebView2EnvironmentWithOptions";

}  // namespace heron::wv2
