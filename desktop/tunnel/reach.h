#pragma once
// What a tunnel settings file may ask of the system. The file comes from a
// folder the user can write and the service acts on it with system rights,
// so it may ask only for what a tunnel needs: never an address, route or
// server that belongs to this computer, to a network it is on or reaches
// through a router, or to the ranges no tunnel may carry (loopback,
// link-local, multicast, broadcast).
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/error.h"
#include "core/ipaddr.h"
#include "platform/tunnelnet.h"
#include "tunnel/spec.h"

namespace heron {

// This computer's networks as the spec is weighed against them.
struct reachView {
  // Addresses of every interface but the tunnel's own adapter; only those
  // that are up count.
  std::vector<ifAddr> local;
  // Networks reached through other interfaces that are up (routes with a
  // prefix), kept clear of by the address and the allowed prefixes.
  std::vector<ipPrefix> routed;
  ipAddr gateway;  // the uplink's; unspecified: none
};

// Empty when the spec's address (one of the private ranges tunnels use) and
// allowed prefixes and the server's address (as resolved) keep clear of
// those ranges and of the view's networks; else why not, fit for the user.
// Prefixes of length 0 pass: the bring-up splits them into halves that every
// connected route outranks.
Error checkReach(const tunnelSpec& spec, const ipAddr& server, const reachView& view);
inline Error checkReach(const tunnelSpec& spec, const ipAddr& server, const std::vector<ifAddr>& local,
                        const ipAddr& gateway) {
  return checkReach(spec, server, reachView{local, {}, gateway});
}

// For a spec that passed checkReach once: the network of the view (as the
// system holds it) that the spec's address, routes, resolvers or server now
// fall in, since this computer joined it; nullopt while there is none.
std::optional<ipPrefix> joinedNetwork(const tunnelSpec& spec, const ipAddr& server, const reachView& view);

// The networks the routing table reaches through interfaces other than
// `ours` (the tunnel's adapters; 0 for none) that are up, by `isUp`.
// Routes to `server` alone are left out: the tunnel adds them itself; so
// are IPv4 routes wider than /8 and IPv6 halves, another VPN's halves of the default.
std::vector<ipPrefix> routedNets(const std::vector<routeRow>& rows, const std::vector<uint64_t>& ours,
                                 const ipAddr& server, const std::function<bool(uint64_t)>& isUp);

}  // namespace heron
