// Our WebView2 declarations against the documented vtable order, by calling
// each method through an object whose vtable slots report their number; and
// the handler objects the host gives the engine.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <new>
#include <stdexcept>
#include <utility>

#include "platform/windows/webview2.h"
#include "platform/windows/webview2host.h"

namespace heron::wv2 {
namespace {

// Shared by numbered<I> and slotOf: each stub writes its own index here. slotOf resets it to -1
// first, so a call that reaches no stub reads as -1.
int lastSlot = -1;

// On x64 the caller cleans up, so one signature can stand in for every slot.
template <int I>
HRESULT STDMETHODCALLTYPE numbered(void*) {
  lastSlot = I;
  return S_OK;
}

// Expands to one entry per index, each the address of a distinct instantiation numbered<I>, so
// entry k reports k. For example, a call through slot 45 runs numbered<45> and sets lastSlot to
// 45.
template <int... I>
constexpr auto numberedTable(std::integer_sequence<int, I...>) {
  return std::array<void*, sizeof...(I)>{reinterpret_cast<void*>(&numbered<I>)...};
}

// 64 entries cover the highest slot checked below (45). A method placed at slot 64 or later would
// be read past the end of the array.
const auto kTable = numberedTable(std::make_integer_sequence<int, 64>());

// Laid out like a COM object, with the vtable pointer as its first and only member. A virtual call
// through a reinterpreted pointer therefore loads kTable and jumps to the entry for the method's
// slot.
struct numberedObject {
  const void* const* vtbl = kTable.data();
};

// Returns the vtable slot that call reached when made on a numberedObject posing as an I.
template <class I>
int slotOf(const std::function<void(I*)>& call) {
  numberedObject o;
  lastSlot = -1;
  // No stub reads its arguments, which is why the calls in the table pass nullptr and empty
  // strings.
  call(reinterpret_cast<I*>(&o));
  return lastSlot;
}

// Slots from Microsoft's WebView2 reference (IUnknown's three first), the
// last slot of each interface included, so a missing or extra method shows.
TEST(WebView2Layout, MethodsSitInTheDocumentedSlots) {
  // r and t exist only so that the slots taking a RECT or an EventToken by value can be called.
  RECT r{};
  EventToken t{};
  // got is computed while the array is initialized, so every probe call runs before any
  // comparison.
  struct row {
    const char* name;
    int want;
    int got;
  } rows[] = {
      {"Environment::CreateCoreWebView2Controller", 3,
       slotOf<Environment>([](Environment* e) { e->CreateCoreWebView2Controller(nullptr, nullptr); })},
      {"Controller::put_IsVisible", 4, slotOf<Controller>([](Controller* c) { c->put_IsVisible(TRUE); })},
      {"Controller::put_Bounds", 6, slotOf<Controller>([&](Controller* c) { c->put_Bounds(r); })},
      {"Controller::MoveFocus", 12, slotOf<Controller>([](Controller* c) { c->MoveFocus(MoveFocusProgrammatic); })},
      {"Controller::remove_AcceleratorKeyPressed", 20,
       slotOf<Controller>([&](Controller* c) { c->remove_AcceleratorKeyPressed(t); })},
      {"Controller::NotifyParentWindowPositionChanged", 23,
       slotOf<Controller>([](Controller* c) { c->NotifyParentWindowPositionChanged(); })},
      {"Controller::Close", 24, slotOf<Controller>([](Controller* c) { c->Close(); })},
      {"Controller::get_CoreWebView2", 25, slotOf<Controller>([](Controller* c) { c->get_CoreWebView2(nullptr); })},
      {"Settings::put_IsWebMessageEnabled", 6, slotOf<Settings>([](Settings* s) { s->put_IsWebMessageEnabled(0); })},
      {"Settings::put_IsStatusBarEnabled", 10, slotOf<Settings>([](Settings* s) { s->put_IsStatusBarEnabled(0); })},
      {"Settings::put_AreDevToolsEnabled", 12, slotOf<Settings>([](Settings* s) { s->put_AreDevToolsEnabled(0); })},
      {"Settings::put_AreHostObjectsAllowed", 16,
       slotOf<Settings>([](Settings* s) { s->put_AreHostObjectsAllowed(0); })},
      {"WebView::get_Settings", 3, slotOf<WebView>([](WebView* w) { w->get_Settings(nullptr); })},
      {"WebView::NavigateToString", 6, slotOf<WebView>([](WebView* w) { w->NavigateToString(L""); })},
      {"WebView::add_NavigationStarting", 7,
       slotOf<WebView>([](WebView* w) { w->add_NavigationStarting(nullptr, nullptr); })},
      {"WebView::add_FrameNavigationStarting", 17,
       slotOf<WebView>([](WebView* w) { w->add_FrameNavigationStarting(nullptr, nullptr); })},
      {"WebView::add_ProcessFailed", 25, slotOf<WebView>([](WebView* w) { w->add_ProcessFailed(nullptr, nullptr); })},
      {"WebView::AddScriptToExecuteOnDocumentCreated", 27,
       slotOf<WebView>([](WebView* w) { w->AddScriptToExecuteOnDocumentCreated(L"", nullptr); })},
      {"WebView::RemoveScriptToExecuteOnDocumentCreated", 28,
       slotOf<WebView>([](WebView* w) { w->RemoveScriptToExecuteOnDocumentCreated(L""); })},
      {"WebView::ExecuteScript", 29, slotOf<WebView>([](WebView* w) { w->ExecuteScript(L"", nullptr); })},
      {"WebView::PostWebMessageAsString", 33, slotOf<WebView>([](WebView* w) { w->PostWebMessageAsString(L""); })},
      {"WebView::add_WebMessageReceived", 34,
       slotOf<WebView>([](WebView* w) { w->add_WebMessageReceived(nullptr, nullptr); })},
      {"WebView::Stop", 43, slotOf<WebView>([](WebView* w) { w->Stop(); })},
      {"WebView::add_NewWindowRequested", 44,
       slotOf<WebView>([](WebView* w) { w->add_NewWindowRequested(nullptr, nullptr); })},
      {"WebView::remove_NewWindowRequested", 45,
       slotOf<WebView>([&](WebView* w) { w->remove_NewWindowRequested(t); })},
      {"NavigationStartingEventArgs::get_Uri", 3,
       slotOf<NavigationStartingEventArgs>([](NavigationStartingEventArgs* a) { a->get_Uri(nullptr); })},
      {"NavigationStartingEventArgs::put_Cancel", 8,
       slotOf<NavigationStartingEventArgs>([](NavigationStartingEventArgs* a) { a->put_Cancel(TRUE); })},
      {"NavigationStartingEventArgs::get_NavigationId", 9,
       slotOf<NavigationStartingEventArgs>([](NavigationStartingEventArgs* a) { a->get_NavigationId(nullptr); })},
      {"WebMessageReceivedEventArgs::TryGetWebMessageAsString", 5,
       slotOf<WebMessageReceivedEventArgs>(
           [](WebMessageReceivedEventArgs* a) { a->TryGetWebMessageAsString(nullptr); })},
      {"NewWindowRequestedEventArgs::put_Handled", 6,
       slotOf<NewWindowRequestedEventArgs>([](NewWindowRequestedEventArgs* a) { a->put_Handled(TRUE); })},
      {"NewWindowRequestedEventArgs::get_IsUserInitiated", 8,
       slotOf<NewWindowRequestedEventArgs>([](NewWindowRequestedEventArgs* a) { a->get_IsUserInitiated(nullptr); })},
      {"ProcessFailedEventArgs::get_ProcessFailedKind", 3,
       slotOf<ProcessFailedEventArgs>([](ProcessFailedEventArgs* a) { a->get_ProcessFailedKind(nullptr); })},
      {"WebMessageReceivedEventHandler::Invoke", 3,
       slotOf<WebMessageReceivedEventHandler>(
           [](WebMessageReceivedEventHandler* h) { h->Invoke(nullptr, nullptr); })},
  };
  // EXPECT_EQ does not stop the test, so every mismatched row is reported under its own name, not
  // just the first.
  for (auto& row : rows) EXPECT_EQ(row.got, row.want) << row.name;
}

// An exception from the host's code stops at the handler: the engine, whose
// frames are not C++'s, gets a failure code instead.
TEST(WebView2Handlers, AThrowingHandlerAnswersEFail) {
  using handler = win::callback<ExecuteScriptCompletedHandler, IID_ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>;
  // Each case pairs a handler body with the HRESULT the engine should see. A normal return passes
  // through unchanged, and each kind of exception becomes E_FAIL.
  struct {
    const char* name;
    std::function<HRESULT(HRESULT, LPCWSTR)> fn;
    HRESULT want;
  } cases[] = {
      {"returns", [](HRESULT, LPCWSTR) { return S_FALSE; }, S_FALSE},
      {"throws a standard exception", [](HRESULT, LPCWSTR) -> HRESULT { throw std::runtime_error("x"); }, E_FAIL},
      {"throws anything", [](HRESULT, LPCWSTR) -> HRESULT { throw 7; }, E_FAIL},
      {"runs out of memory", [](HRESULT, LPCWSTR) -> HRESULT { throw std::bad_alloc(); }, E_FAIL},
  };
  for (auto& c : cases) {
    // Created on the heap and ended through Release rather than delete, the way a COM object given
    // to the engine is ended.
    auto* h = new handler(c.fn);
    // The call goes through the interface pointer, as the engine makes it, so the handler's
    // overriding Invoke is what is tested.
    ExecuteScriptCompletedHandler* asEngineSeesIt = h;
    HRESULT got = S_OK;
    // EXPECT_NO_THROW checks that no exception leaves Invoke. If one did, got would still hold
    // S_OK, and the check on the next line would also fail.
    EXPECT_NO_THROW(got = asEngineSeesIt->Invoke(S_OK, L"null")) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
    h->Release();
  }
}

}  // namespace
}  // namespace heron::wv2
