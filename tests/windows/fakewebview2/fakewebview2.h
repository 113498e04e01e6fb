#pragma once
// The test side of the stand-in WebView2Loader.dll: it records what the host
// asks of the engine and plays the page's part. Plain C entries, since the
// DLL and the test program each carry their own runtime.
#include <windows.h>
#include <unknwn.h>

extern "C" {

enum fakeWv2Mode {
  fakeWv2Normal = 0,
  fakeWv2NoRuntime = 1,        // the entry fails at once, as with no runtime installed
  fakeWv2ControllerFails = 2,  // the controller's completion reports a failure
};

typedef void(WINAPI* fakeWv2ResetFn)(int mode);
// Copies a recorded text into buf (cap characters); answers its full length.
// Keys: "calls" (space-separated method names in order), "settings", "script",
// "html", "executed" (one script a line), "bounds", "parent", "navigations".
typedef int(WINAPI* fakeWv2GetFn)(const char* key, wchar_t* buf, int cap);
// The page's side: each answers -1 when the host registered no handler.
typedef int(WINAPI* fakeWv2PostFn)(const wchar_t* source, const wchar_t* message, int asString);
typedef int(WINAPI* fakeWv2NavigateFn)(const wchar_t* uri, int userInitiated, int frame);  // 1 = cancelled
typedef int(WINAPI* fakeWv2NewWindowFn)(const wchar_t* uri, int userInitiated);             // 1 = handled
typedef int(WINAPI* fakeWv2FailFn)(int kind);
// A fresh object of the fake, for checking slots: "environment", "controller",
// "webview", "settings", "navargs", "msgargs", "newwinargs", "failargs".
typedef IUnknown*(WINAPI* fakeWv2ObjectFn)(const char* which);
}
