#pragma once
// What the companion needs of the system beyond the window host: the
// single-instance guard and the round, topmost, frameless window.
#include <filesystem>
#include <functional>

namespace heron::petwin {

// Takes the guard for the rest of the process's life; false when another
// companion of this user holds it.
bool takeGuard();

// Points the web engine's profile of this process at dir, apart from the
// dashboard's (WEBVIEW2_USER_DATA_FOLDER on Windows; WebKitGTK keeps one
// profile per user, so nothing changes on Linux).
void useBrowserData(const std::filesystem::path& dir);

// Makes the window a frameless, topmost tool window (no taskbar button) of
// size × size at (x, y), cut to a circle. native is windowHost::native().
void layout(void* native, int x, int y, int size);

// Runs the system's own move of the window under the pointer; done gets the
// window's new top-left corner once the move has ended (on the window's
// thread; never when the move could not start).
void move(void* native, std::function<void(int x, int y)> done);

}  // namespace heron::petwin
