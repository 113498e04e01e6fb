#pragma once
// The WebView2 window with the loader taken from a given file, so tests can
// hand it a loader of their own; without that file the installed runtime is
// used directly (wv2loader.h). windowHost::create uses the one beside the
// executable. Also the handler objects the host hands the engine.
#include <windows.h>

#include <functional>
#include <string>

#include "platform/window.h"

namespace heron::win {

// One COM handler object around a function; the engine holds a reference for
// as long as it may call it. Nothing thrown in the function reaches the
// engine's frames: Invoke answers E_FAIL instead.
template <class I, const GUID& Iid, class... A>
class callback final : public I {
 public:
  explicit callback(std::function<HRESULT(A...)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualGUID(riid, ::IID_IUnknown) || IsEqualGUID(riid, Iid)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(InterlockedIncrement(&refs_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    LONG n = InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    return ULONG(n);
  }
  HRESULT STDMETHODCALLTYPE Invoke(A... a) override {
    try {
      return fn_ ? fn_(a...) : S_OK;
    } catch (...) {
      return E_FAIL;
    }
  }

 private:
  LONG refs_ = 1;
  std::function<HRESULT(A...)> fn_;
};



std::expected<std::unique_ptr<windowHost>, Error> createWebViewWindow(const windowOptions& o,
                                                                      const std::wstring& loaderPath);

// How long create() waits for the engine and its controller.
inline constexpr int kEngineStartMs = 30000;

}  // namespace heron::win
