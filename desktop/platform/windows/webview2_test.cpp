// The handler objects the host gives the engine.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>

#include "platform/windows/webview2.h"
#include "platform/windows/webview2host.h"

namespace heron::wv2 {
namespace {

// An exception from the host's code stops at the handler: the engine, whose
// frames are not C++'s, gets a failure code instead.
TEST(WebView2Handlers, AThrowingHandlerAnswersEFail) {
  using handler = win::callback<ExecuteScriptCompletedHandler, IID_ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>;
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
    auto* h = new handler(c.fn);
    ExecuteScriptCompletedHandler* asEngineSeesIt = h;
    HRESULT got = S_OK;
    EXPECT_NO_THROW(got = asEngineSeesIt->Invoke(S_OK, L"null")) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
    h->Release();
  }
}

}  // namespace
}  // namespace heron::wv2
