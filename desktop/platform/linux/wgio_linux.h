#pragma once
// The packet I/O of our WireGuard device on Linux: a TUN device and UDP
// sockets of both families with batched calls and UDP segmentation offload.
#include <functional>
#include <memory>
#include <string>

#include "tunnel/wireguard/io.h"

namespace heron {

struct wgIOOptions {
  // Fold runs of equal-sized datagrams into one UDP GSO send, and take
  // coalesced datagrams (GRO) on receive.
  bool udpOffload = true;
  // Take TCP and UDP super-packets from the adapter and give it merged TCP
  // runs (virtio-net header, TSO/USO).
  bool tunOffload = true;
  std::function<void(const std::string&)> log;
};

// Creates the TUN device `name` (IFF_TUN, no packet information) in the
// calling thread's network namespace; it goes when the I/O is destroyed.
std::expected<std::unique_ptr<wg::packetIO>, std::string> makeWgIO(const std::string& name, wgIOOptions opt = {});

}  // namespace heron
