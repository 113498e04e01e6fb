// The tunnel's record of its changes in the service's run folder, root's
// alone, worked on through the folder's descriptor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/rootdir_linux.h"
#include "platform/svchost.h"
#include "platform/sys.h"
#include "tunnel/recovery.h"

namespace heron {

namespace {

class runFolderStore final : public recordStore {
 public:
  explicit runFolderStore(sys::ownedFd dir) : dir_(std::move(dir)) {}

  std::optional<std::string> read() override { return sys::readAt(dir_.get(), kRecordName, kRecordLimit); }

  Error write(const std::string& text) override {
    const std::string tmp = std::string(kRecordName) + ".tmp";
    auto err = [&](const char* what) { return Error(std::string(what) + " " + tmp + ": " + std::strerror(errno)); };
    unlinkat(dir_.get(), tmp.c_str(), 0);
    sys::ownedFd fd(openat(dir_.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return err("create");
    for (size_t off = 0; off < text.size();) {
      ssize_t n = ::write(fd.get(), text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Error e = err("write");
        unlinkat(dir_.get(), tmp.c_str(), 0);
        return e;
      }
      off += size_t(n);
    }
    // Write-ahead: the record must be on disk before the change it names.
    if (fsync(fd.get()) != 0) {
      Error e = err("sync");
      unlinkat(dir_.get(), tmp.c_str(), 0);
      return e;
    }
    fd.reset();
    if (renameat(dir_.get(), tmp.c_str(), dir_.get(), kRecordName) != 0) {
      Error e = err("rename");
      unlinkat(dir_.get(), tmp.c_str(), 0);
      return e;
    }
    if (fsync(dir_.get()) != 0) return err("sync the folder of");
    return {};
  }

  void remove() override {
    if (unlinkat(dir_.get(), kRecordName, 0) == 0) fsync(dir_.get());
  }

 private:
  sys::ownedFd dir_;
};

}  // namespace

std::expected<std::unique_ptr<recordStore>, Error> serviceRecordStore() {
  // The folder the service layer checked and locked; a service started any
  // other way has none, and keeps no record.
  auto run = sys::env(serviceRunEnv);
  if (run.empty()) return std::unexpected(Error("the service\u2019s own folder is unknown"));
  auto dir = sys::openPrivateDir(run, false);
  if (!dir) return std::unexpected(Error("the service\u2019s own folder: " + dir.error()));
  return std::make_unique<runFolderStore>(std::move(*dir));
}

}  // namespace heron
