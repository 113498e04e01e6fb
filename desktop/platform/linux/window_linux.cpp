// The window host on Linux is HeronVPN-window.so (platform/linux/gtk/), taken
// at run time by the roles that show windows; this side finds and checks it.
#include "platform/window.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/crypto.h"
#include "core/devsettings.h"
#include "core/roles.h"
#include "platform/linux/rootdir_linux.h"
#include "platform/linux/windowmodule.h"
#include "platform/shell.h"
#include "platform/sys.h"

namespace heron {

namespace windowmodule {

namespace {

// Function-local static, so the pointer handed to the module's entry point stays valid for the
// rest of the process; the lambdas forward to this program's page bridge, shell and random-number
// code.
const hostTable& ourTable() {
  static const hostTable t{
      .version = kVersion,
      .devApi = dev::api(),
      .devCa = dev::caFile(),
      .bridgeScript = [](const pagebridge::handlers& hs, const std::string& nonce, const std::string& channel,
                         const std::string& skipIf,
                         pagebridge::settleBy how) { return pagebridge::script(hs, nonce, channel, skipIf, how); },
      .bridgeReply = [](const std::string& text, const std::string& nonce, const pagebridge::handlers& hs) {
        return pagebridge::reply(text, nonce, hs);
      },
      .openAddress = [](const std::string& address) { return shell::openAddress(address); },
      .nonce = [] { return hexText(randomBytes(16)); },
  };
  return t;
}

// Set once the module is in: a loaded module stays for the process's life.
std::mutex mu;
// Read without the mutex by loadedModule and by load's fast path; the mutex only serialises
// loadFrom.
std::atomic<const moduleTable*> loaded{nullptr};

// An empty Error means allowed, and only a set role that shows windows gets one; an unset role is
// refused as well.
Error refusedRole() {
  auto r = runningRole();
  if (r && showsWindows(*r)) return {};
  // The service and the set-up run with system rights: no GUI code, however asked.
  return Error("windows belong to the dashboard and the companion, not to this part of Tarn");
}

}  // namespace

std::expected<const moduleTable*, Error> loadFrom(const std::filesystem::path& dir) {
  // The role check runs before the lock and before any file is opened, so a refused role never
  // opens or maps the library.
  if (Error e = refusedRole()) return std::unexpected(e);
  std::lock_guard l(mu);
  std::string where = (dir / kFile).string();
  // Opening the folder and then the file with openat and O_NOFOLLOW makes a symlink at the file
  // name fail to open, landing in the "can’t be opened" error. O_NONBLOCK keeps a FIFO there from
  // blocking the open.
  sys::ownedFd d(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  sys::ownedFd fd(d ? ::openat(d.get(), kFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1);
  if (!fd) {
    int err = errno;
    if (err == ENOENT)
      return std::unexpected(Error("its window library " + where + " is missing; install Tarn again"));
    return std::unexpected(Error("its window library " + where + " can’t be opened: " + std::strerror(err)));
  }
  // Checked on the descriptor that gets loaded, so nothing swapped in after
  // the check is what runs.
  struct stat st{};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(Error("its window library " + where + " isn’t a plain file"));
  // Only root or the effective user may own it, and any group or other write bit refuses it: 0755
  // passes, while 0775 and 0666 fail.
  if ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)))
    return std::unexpected(Error("its window library " + where + " can be changed by other accounts; it isn’t loaded"));
  std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  // Loading through /proc/self/fd maps the very descriptor that was just checked, not whatever the
  // path names now.
  void* h = dlopen(self.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = dlerror();
    return std::unexpected(Error("its window library " + where + " can’t be loaded: " + (why ? why : "unknown error")));
  }
  auto entry = reinterpret_cast<entryFn>(dlsym(h, kEntry));
  // A missing entry symbol yields a null table, which is then treated like a mismatched build.
  const moduleTable* t = entry ? entry(&ourTable()) : nullptr;
  // The version must match and all four window functions must be present, or the handle is closed
  // and nothing is recorded in loaded.
  if (!t || t->version != kVersion || !t->createWindow || !t->petLayout || !t->petMove || !t->screenSize) {
    dlclose(h);
    return std::unexpected(Error("its window library " + where + " belongs to another build of Tarn"));
  }
  loaded = t;
  return t;
}

const moduleTable* loadedModule() { return loaded; }

std::expected<const moduleTable*, Error> load() {
  if (Error e = refusedRole()) return std::unexpected(e);
  if (const moduleTable* t = loaded) return t;
  auto exe = sys::exePath();
  if (!exe) return std::unexpected(Error("the program’s own folder isn’t known"));
  // The module is looked for in the executable's own folder.
  return loadFrom(exe->parent_path());
}

}  // namespace windowmodule

std::expected<std::unique_ptr<windowHost>, Error> windowHost::create(const windowOptions& o) {
  // Either variable suffices; checking first means that with no display the module is never
  // loaded.
  if (sys::env("DISPLAY").empty() && sys::env("WAYLAND_DISPLAY").empty())
    return std::unexpected(Error("there is no display to show the window on"));
  auto m = windowmodule::load();
  if (!m) return std::unexpected(m.error());
  return (*m)->createWindow(o);
}

}  // namespace heron
