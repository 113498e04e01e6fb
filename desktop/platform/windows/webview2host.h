#pragma once
// The WebView2 window with the loader taken from a given file, so tests can
// hand it a loader of their own; without that file the installed runtime is
// used directly (wv2loader.h). windowHost::create uses the one beside the
// executable.
#include <string>

#include "platform/window.h"

namespace heron::win {

std::expected<std::unique_ptr<windowHost>, Error> createWebViewWindow(const windowOptions& o,
                                                                      const std::wstring& loaderPath);

// How long create() waits for the engine and its controller.
inline constexpr int kEngineStartMs = 30000;

}  // namespace heron::win
