#pragma once
// The cross-platform configuration protocol (key=value lines), as Debian's
// wireguard-go speaks it: a set is parsed whole into the next configuration
// and applied only when every line is good; a get prints the device.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipaddr.h"
#include "tunnel/wireguard/primitives.h"

namespace heron::wg {

// A UDP address.
struct endpoint {
  ipAddr ip;
  uint16_t port = 0;
  bool operator==(const endpoint& o) const { return ip.v6 == o.ip.v6 && ip.b == o.ip.b && port == o.port; }
  // "1.2.3.4:51820", "[fd00::1]:51820"
  std::string text() const;
};
// "ip:port" or "[ipv6]:port"; no names, no zones.
std::optional<endpoint> parseEndpoint(std::string_view s);

struct peerConf {
  key pub{};
  secret32 psk;
  uint16_t keepalive = 0;
  std::vector<ipPrefix> allowed;  // masked, each once, in the order given
};

struct deviceConf {
  secret32 priv;  // zero: none
  uint16_t port = 0;
  uint32_t fwmark = 0;
  std::vector<peerConf> peers;  // in the order they were added
};

// What one set operation asks for beyond the next configuration.
struct peerChange {
  bool fresh = false;                // a new peer: any old one of this key is gone
  std::optional<endpoint> ep;  // set explicitly
  bool keepaliveOn = false;          // persistent keepalive just turned on
};
struct setResult {
  deviceConf next;
  std::vector<peerChange> changes;  // one per peer of next
  bool keyChanged = false, portChanged = false, fwmarkChanged = false;
};

// errno values the protocol answers with.
constexpr int kErrIO = -5, kErrInvalid = -22, kErrProtocol = -71, kErrPortInUse = -98;

struct ipcError {
  int code = kErrInvalid;
  std::string msg;
};

// Parses the lines of a set operation (without "set=1" and the closing
// empty line) against the current configuration.
std::expected<setResult, ipcError> parseSet(std::string_view body, const deviceConf& cur);

// What a get prints for a peer beyond its configuration.
struct peerRuntime {
  std::optional<endpoint> ep;
  int64_t handshakeSec = 0, handshakeNsec = 0;
  uint64_t rx = 0, tx = 0;
};
// The lines of a get (without the closing errno line).
std::string printGet(const deviceConf& conf, uint16_t listenPort, const std::vector<peerRuntime>& rt);

}  // namespace heron::wg
