#pragma once
// Making a WebView2 environment without shipping WebView2Loader.dll: the
// loader beside the program when it is there, else the installed Evergreen
// runtime's own engine library, found through its registration. Both window
// hosts (dashboard and companion) start their engine here.
#include <windows.h>

#include <array>
#include <expected>
#include <optional>
#include <string>

#include "core/error.h"
#include "platform/windows/webview2.h"

namespace heron::win {

// The engine library's entry; the loader calls it with the installed runtime's kind.
using RuntimeEntryFn = HRESULT(STDMETHODCALLTYPE*)(BOOL checkRunningInstance, int runtimeType, PCWSTR userDataFolder,
                                                   IUnknown* environmentOptions,
                                                   wv2::EnvironmentCompletedHandler* handler);
inline constexpr const char* kRuntimeEntry = "CreateWebViewEnvironmentWithOptionsInternal";

// The stable runtime's registration, under HKLM (32-bit view) and HKCU.
inline constexpr const wchar_t* kRuntimeClientState =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// The oldest runtime with every interface and slot the hosts call (SDK 1.0.622).
inline constexpr std::array<int, 4> kMinRuntime{86, 0, 616, 0};

using runtimeVersion = std::array<int, 4>;

struct webView2Engine {
  HMODULE module = nullptr;
  wv2::CreateEnvironmentFn loaderEntry = nullptr;  // WebView2Loader.dll
  RuntimeEntryFn runtimeEntry = nullptr;           // the runtime's EmbeddedBrowserWebView.dll
  std::wstring from;                               // the library's full path

  // userDataFolder null: the loader's default (the built-in one passes the
  // same folder the loader would pick).
  HRESULT create(PCWSTR userDataFolder, wv2::EnvironmentCompletedHandler* done) const;
};

// loaderPath: a WebView2Loader.dll that wins when it exists (empty: none).
std::expected<webView2Engine, Error> findWebView2(const std::wstring& loaderPath);

// WebView2Loader.dll in the executable's own folder (never the search path).
std::wstring loaderBesideExe();

// "120.0.2210.91" → its four parts; nullopt for anything else.
std::optional<runtimeVersion> parseRuntimeVersion(const std::wstring& s);
// A registered runtime folder is used only when it is a plain absolute path
// on a drive: no relative, device, UNC or dot-dot path.
bool plainAbsoluteFolder(const std::wstring& p);

// The browser-data folder of the dashboard: the engine's default beside the
// program where its folder can be written, else %LOCALAPPDATA%\HeronVPN\webview.
std::wstring dashboardDataFolder();

}  // namespace heron::win
