#include "platform/windows/wintun.h"

#include <map>
#include <memory>
#include <mutex>

#include "platform/sys.h"
#include "platform/windows/wide.h"

namespace heron::wintun {

namespace {

template <class F>
F lookup(HMODULE m, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

}  // namespace

std::expected<const api*, std::string> load(const std::filesystem::path& dll) {
  static std::mutex mu;
  // Never freed: sessions and adapters of the library may outlive any owner.
  static std::map<std::wstring, std::unique_ptr<api>> loaded;
  std::lock_guard l(mu);
  if (!dll.is_absolute()) return std::unexpected(std::string("wintun.dll: not a full path"));
  if (auto it = loaded.find(dll.native()); it != loaded.end()) return it->second.get();
  HMODULE m = LoadLibraryExW(dll.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!m) return std::unexpected("wintun.dll: " + win::errorText(GetLastError()));
  auto a = std::make_unique<api>();
  a->createAdapter = lookup<createAdapterFn>(m, "WintunCreateAdapter");
  a->closeAdapter = lookup<closeAdapterFn>(m, "WintunCloseAdapter");
  a->getAdapterLuid = lookup<getAdapterLuidFn>(m, "WintunGetAdapterLUID");
  a->startSession = lookup<startSessionFn>(m, "WintunStartSession");
  a->endSession = lookup<endSessionFn>(m, "WintunEndSession");
  a->getReadWaitEvent = lookup<getReadWaitEventFn>(m, "WintunGetReadWaitEvent");
  a->receivePacket = lookup<receivePacketFn>(m, "WintunReceivePacket");
  a->releaseReceivePacket = lookup<releaseReceivePacketFn>(m, "WintunReleaseReceivePacket");
  a->allocateSendPacket = lookup<allocateSendPacketFn>(m, "WintunAllocateSendPacket");
  a->sendPacket = lookup<sendPacketFn>(m, "WintunSendPacket");
  if (!a->createAdapter || !a->closeAdapter || !a->getAdapterLuid || !a->startSession ||
      !a->endSession || !a->getReadWaitEvent || !a->receivePacket || !a->releaseReceivePacket ||
      !a->allocateSendPacket || !a->sendPacket) {
    FreeLibrary(m);
    return std::unexpected(std::string("wintun.dll lacks the functions Tarn needs"));
  }
  return loaded.emplace(dll.native(), std::move(a)).first->second.get();
}

std::expected<std::filesystem::path, std::string> besideExe() {
  auto exe = sys::exePath();
  if (!exe) return std::unexpected(std::string("couldn\u2019t find the app\u2019s own folder"));
  return exe->parent_path() / L"wintun.dll";
}

}  // namespace heron::wintun
