// Sealing for the current user on Linux: AES-256-GCM under a random key that
// only this user can read, kept in the user's data folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/crypto.h"
#include "core/state.h"
#include "platform/seal.h"
#include "platform/sys.h"

namespace heron {

namespace {

constexpr std::string_view kMagic = "HVS1";
constexpr size_t kKeySize = 32;

// Serialises key creation between threads; other processes are handled by
// publishing the key with link(), which fails when the key already exists.
std::mutex keyMu;
std::atomic<uint64_t> tmpCounter{0};

fs::path keyPath() { return A().P.local / ".seal-key"; }

std::optional<std::string> readKey(const fs::path& p) {
  auto k = sys::readFile(p);
  if (!k || k->size() != kKeySize) return std::nullopt;
  return k;
}

std::expected<std::string, std::string> createKey(const fs::path& p) {
  if (auto e = sys::makeDirs(p.parent_path(), 0700)) return std::unexpected(e.msg);
  std::string key = randomBytes(kKeySize);
  fs::path tmp = p;
  tmp += ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(tmpCounter++);
  if (auto e = sys::writeFile(tmp, key, 0600)) {
    unlink(tmp.c_str());
    return std::unexpected(e.msg);
  }
  int rc = link(tmp.c_str(), p.c_str());
  int err = errno;
  if (rc != 0 && err == EEXIST) {
    // Another process won the race, or the key there is damaged.
    if (auto k = readKey(p)) {
      unlink(tmp.c_str());
      return *k;
    }
    rc = rename(tmp.c_str(), p.c_str());
    err = errno;
  }
  unlink(tmp.c_str());
  if (rc != 0) return std::unexpected("sealing key " + p.string() + ": " + std::strerror(err));
  // Read back what is published, in case another process replaced it meanwhile.
  if (auto k = readKey(p)) return *k;
  return std::unexpected("sealing key " + p.string() + ": unreadable after creation");
}

}  // namespace

std::expected<std::string, std::string> dpapi(const std::string& data, bool protect) {
  fs::path p = keyPath();
  if (!protect) {
    if (data.size() < kMagic.size() || std::string_view(data).substr(0, kMagic.size()) != kMagic)
      return std::unexpected("the data is not sealed for this user");
    auto key = readKey(p);
    if (!key) return std::unexpected("no sealing key for this user");
    auto plain = aesGcmOpen(*key, std::string_view(data).substr(kMagic.size()));
    if (!plain) return std::unexpected("the data is not sealed for this user");
    return plain;
  }
  std::optional<std::string> key;
  {
    std::lock_guard l(keyMu);
    key = readKey(p);
    if (!key) {
      auto made = createKey(p);
      if (!made) return std::unexpected(made.error());
      key = std::move(*made);
    }
  }
  auto sealed = aesGcmSeal(*key, data);
  if (!sealed) return std::unexpected(sealed.error());
  return std::string(kMagic) + *sealed;
}

}  // namespace heron
