#pragma once
// Folders only root can change, opened without trusting a name on the way,
// and files worked on through such a folder's descriptor.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace heron::sys {

// A descriptor closed when it goes.
class ownedFd {
 public:
  ownedFd() = default;
  explicit ownedFd(int fd) : fd_(fd) {}
  ownedFd(ownedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ownedFd& operator=(ownedFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ownedFd(const ownedFd&) = delete;
  ownedFd& operator=(const ownedFd&) = delete;
  ~ownedFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// Opens the folder dir (a full path) one name at a time from "/": every
// folder on the way must be root's and writable by no one else, except that
// a sticky folder such as /tmp may be passed through; dir itself may not be
// writable by others at all. Links are followed only when root owns them.
// The error says which folder failed.
std::expected<ownedFd, std::string> openRootDir(const std::filesystem::path& dir);

// A folder only root can enter: its parent opened as above, dir itself made
// 0700 when create and missing (a root folder of another mode is narrowed
// through its descriptor), never a link. Without create, anything but a root
// folder of mode 0700 is refused.
std::expected<ownedFd, std::string> openPrivateDir(const std::filesystem::path& dir, bool create);

// In the folder dirFd: reads a regular file of at most maxBytes without
// following a link; writes name+".tmp" afresh and renames it over name.
std::optional<std::string> readAt(int dirFd, const char* name, size_t maxBytes);
Error writeAtomicAt(int dirFd, const char* name, std::string_view data, unsigned mode);

}  // namespace heron::sys
