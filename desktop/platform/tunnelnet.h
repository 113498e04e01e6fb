#pragma once
// What the tunnel's bring-up needs from the system: the routing table,
// interface settings, the adapter, the userspace WireGuard device, addresses,
// DNS, routes and name resolution. Tests pass a fake that records calls.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/ipaddr.h"

namespace heron {

// One routing-table row: the destination is dest/prefixLen.
struct routeRow {
  uint64_t luid = 0;
  int prefixLen = 0;
  ipAddr nextHop;
  uint32_t validLifetime = 0xffffffff;
  uint32_t metric = 0;
  ipAddr dest;
};

// An interface's IP settings for one family; a writable copy.
struct ifSettings {
  bool connected = false;
  bool autoMetric = true;
  uint32_t metric = 0;
  uint32_t nlMtu = 0;
};

// One unicast address an interface holds, with its on-link prefix length.
struct ifAddr {
  uint64_t luid = 0;
  ipPrefix prefix;
  // The system uses the interface: Windows, operationally up; Linux,
  // administratively up (its routes stay in use without a carrier).
  bool up = false;
};

// The userspace WireGuard device on the adapter.
class wgDevice {
 public:
  virtual ~wgDevice() = default;
  // The configuration protocol's set and get operations (key=value lines).
  virtual Error set(const std::string& text) = 0;
  virtual std::expected<std::string, std::string> get() = 0;
  virtual Error up() = 0;
  // Whether the UDP layer can pin its IPv4 socket to one interface.
  virtual bool canBind() const = 0;
  // Binds the IPv4 socket to the interface index; 0 removes the binding.
  virtual Error bind4(uint32_t ifIndex) = 0;
  // The uplink changed: forget what the old path left behind (a source
  // address the UDP layer keeps) and reach every peer through the new one
  // now, with a fresh handshake where the device can start one.
  virtual void roam() = 0;
  // Ends the device; the adapter goes with it.
  virtual void close() = 0;
  // Why the device can carry nothing any more (its adapter was removed or
  // switched off, its process ended), in words fit for the user; empty
  // while it works. Asked by the monitor at each pass.
  virtual std::string lost() const { return {}; }
  // Called from the device's threads after each completed handshake, until
  // close; a device that cannot tell is only polled through get.
  virtual void onHandshake(std::function<void()> fn) { (void)fn; }
};

// What the tunnel's firewall lets through while a tunnel that carries the
// whole internet is up; everything else, IPv6 included, is blocked.
struct firewallPlan {
  uint64_t adapter = 0;      // all traffic through it passes, but DNS only to `dns`
  ipAddr server;             // the encrypted traffic from the device's own socket...
  uint16_t port = 0;         // ...to this address and port
  uint16_t listenPort = 0;   // the device's local UDP port
  std::vector<ipAddr> dns;   // the tunnel's resolvers
  bool localNet = false;     // the local network stays reachable around the tunnel
  // The allowed account, in the system's form: where the firewall cannot
  // tell our program apart (Linux), the server's TCP 443 (the latency probe)
  // is open to this account's programs only; empty, to none.
  std::string account;
  bool operator==(const firewallPlan&) const = default;
};

// A DNS setting that setDNS changes outside the adapter (a file or registry
// value the system keeps after the adapter goes), as it was and as setDNS
// leaves it, so that a tunnel that never cleaned up can have it put back.
// `where` is one of the system's own fixed places, never a path to follow.
struct dnsKept {
  std::string where;
  std::optional<std::string> before;  // none: there was no such setting
  std::string ours;
  bool operator==(const dnsKept&) const = default;
};

class tunnelNet {
 public:
  virtual ~tunnelNet() = default;
  virtual std::expected<std::vector<routeRow>, std::string> routes4() = 0;
  virtual std::expected<std::vector<routeRow>, std::string> routes6() = 0;
  virtual std::expected<ifSettings, std::string> getIf(uint64_t luid, bool v6) = 0;
  virtual Error setIf(uint64_t luid, bool v6, const ifSettings& s) = 0;
  virtual std::expected<uint32_t, std::string> ifIndex(uint64_t luid) = 0;
  // The interface's name as the system shows it; empty when unknown.
  virtual std::string ifName(uint64_t luid) = 0;
  // The LUID of an adapter left with the fixed GUID, if one exists.
  virtual std::optional<uint64_t> staleAdapter() = 0;
  // Creates the adapter "Tarn" (fixed GUID, tunnel type "Tarn") with the MTU.
  virtual std::expected<uint64_t, std::string> createAdapter(int mtu) = 0;
  // The device on the adapter just created.
  virtual std::expected<std::unique_ptr<wgDevice>, std::string> createDevice(uint64_t adapter) = 0;
  virtual Error setAddresses(uint64_t luid, const std::vector<ipPrefix>& prefixes) = 0;
  virtual Error setDNS(uint64_t luid, const std::vector<ipAddr>& servers) = 0;
  // What setDNS(luid, servers) would change outside the adapter; none when
  // the adapter holds its DNS itself.
  virtual std::expected<std::vector<dnsKept>, std::string> dnsChanges(uint64_t luid,
                                                                      const std::vector<ipAddr>& servers) {
    (void)luid;
    (void)servers;
    return std::vector<dnsKept>{};
  }
  // Puts one such setting back, but only where it still holds ours: someone
  // may have changed it since. A place this system does not know is ignored.
  virtual void restoreDNS(const dnsKept& kept) { (void)kept; }
  virtual Error addRoute(uint64_t luid, const ipPrefix& dst, const ipAddr& nextHop, uint32_t metric) = 0;
  virtual void deleteRoute(uint64_t luid, const ipPrefix& dst, const ipAddr& nextHop, uint32_t metric) = 0;
  // Every interface's unicast addresses, both families.
  virtual std::expected<std::vector<ifAddr>, std::string> addresses() = 0;
  // Addresses in resolver order.
  virtual std::expected<std::vector<ipAddr>, std::string> resolve(const std::string& host) = 0;
  // Raises the firewall for the plan, replacing one raised before.
  virtual Error raiseFirewall(const firewallPlan& plan) = 0;
  // Takes the firewall down, also one that an ended service process left.
  // A service that dies with it raised leaves it raised: blocked, not open.
  virtual void lowerFirewall() = 0;
};

// The system's implementation.
std::unique_ptr<tunnelNet> makeTunnelNet();

}  // namespace heron
