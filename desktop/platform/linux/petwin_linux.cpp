#include "platform/petwin.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "core/state.h"
#include "platform/linux/windowmodule.h"
#include "platform/sys.h"

namespace heron::petwin {

bool takeGuard() {
  auto& p = A().P;
  (void)sys::makeDirs(p.local, 0700);
  // The lock file stands in for a named mutex: held while the descriptor
  // lives, released by the system when the process ends however it ends.
  int fd = ::open((p.local / "pet.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return true;  // no guard to be had; the window still shows
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    bool held = errno == EWOULDBLOCK;
    ::close(fd);
    return !held;
  }
  return true;  // kept open for the process's life
}

void useBrowserData(const std::filesystem::path&) {}

void layout(void* native, int x, int y, int size) {
  if (auto m = windowmodule::load()) (*m)->petLayout(native, x, y, size);
}

void move(void* native, std::function<void(int, int)> done) {
  if (auto m = windowmodule::load()) (*m)->petMove(native, std::move(done));
}

}  // namespace heron::petwin
