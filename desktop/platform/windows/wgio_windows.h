#pragma once
// The packet I/O of our WireGuard device on Windows: a session on a Wintun
// adapter's ring, and Winsock UDP sockets of both families.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/tunnelnet.h"
#include "platform/windows/wintun.h"
#include "tunnel/wireguard/io.h"

namespace heron {

struct wgIOOptions {
  // Bytes of each of the session's two rings (a power of two).
  uint32_t ringBytes = 0x800000;
  std::function<void(const std::string&)> log;
};

// Starts a session on the adapter, whose handle the I/O then owns: close()
// ends the session and closes the adapter, which removes one this process
// created. mtu is the adapter's. On failure the adapter stays the caller's.
std::expected<std::unique_ptr<wg::packetIO>, std::string> makeWgIO(const wintun::api& lib, wintun::adapterHandle adapter,
                                                                   int mtu, wgIOOptions opt = {});

// The tunnel seam with wintun.dll taken from this full path (tests);
// makeTunnelNet() takes the one beside the executable.
std::unique_ptr<tunnelNet> makeTunnelNet(const std::filesystem::path& wintunDll);

}  // namespace heron
