#pragma once
// Inside HeronVPN-window.so: what its files share.
#include "platform/linux/windowmodule.h"

namespace heron::windowmodule {

// The program's table, set once when the program takes the module.
extern const hostTable* host;

std::expected<std::unique_ptr<windowHost>, Error> createWindow(const windowOptions& o);
void petLayout(void* native, int x, int y, int size);
void petMove(void* native, std::function<void(int, int)> done);
bool screenSize(int* width, int* height);

}  // namespace heron::windowmodule
