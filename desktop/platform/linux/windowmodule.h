#pragma once
// The Linux windows (GTK and WebKitGTK) live in a module of their own,
// HeronVPN-window.so beside the program, loaded only by the dashboard and the
// companion: the tunnel service and the set-up start without loading a GUI
// library at all. The module links nothing of the program's; what it needs
// of it comes through hostTable, and what it gives through moduleTable. Both
// sides are built together, by the same compiler, from these declarations.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "platform/pagebridge.h"
#include "platform/window.h"

namespace heron::windowmodule {

inline constexpr const char* kFile = "HeronVPN-window.so";
inline constexpr const char* kEntry = "heron_window_module";
// Raised whenever either table changes; a module of another build is refused.
inline constexpr int kVersion = 3;

// The program's side, handed to the module once.
struct hostTable {
  int version = kVersion;
  // The development backend and its authority (empty in a build that ships).
  std::string devApi, devCa;
  std::string (*bridgeScript)(const pagebridge::handlers&, const std::string& nonce, const std::string& channel,
                              const std::string& skipIf, pagebridge::settleBy how);
  std::optional<std::string> (*bridgeReply)(const std::string& text, const std::string& nonce,
                                            const pagebridge::handlers&);
  bool (*openAddress)(const std::string& address);
  // 128 random bits as hex, for a window's bridge nonce.
  std::string (*nonce)();
};

// The module's side.
struct moduleTable {
  int version = kVersion;
  // As windowHost::create, once the program has seen that there is a display.
  std::expected<std::unique_ptr<windowHost>, Error> (*createWindow)(const windowOptions&);
  void (*petLayout)(void* native, int x, int y, int size);
  void (*petMove)(void* native, std::function<void(int, int)> done);
  // The primary monitor's size in the units windows are placed in, from any
  // thread; false until a window has opened the display.
  bool (*screenSize)(int* width, int* height);
};

// The module's one exported function.
using entryFn = const moduleTable* (*)(const hostTable*);

// The module beside the running program, loaded once per process; the error
// says plainly why there is none. Refused in every role but the dashboard and
// the companion.
std::expected<const moduleTable*, Error> load();
// The module if this process loaded it already; never loads it.
const moduleTable* loadedModule();

// Loads the module from dir (the program's folder for load()): opened once
// without following a link, and taken only when it is a plain file of root's
// or of this account's that no one else can change. Exposed for its tests.
std::expected<const moduleTable*, Error> loadFrom(const std::filesystem::path& dir);

}  // namespace heron::windowmodule
