#pragma once
// What a tunnel settings file may ask of the system. The file comes from a
// folder the user can write and the service acts on it with system rights,
// so it may ask only for what a tunnel needs: never an address, route or
// server that belongs to this computer, to a network it is on, or to the
// ranges no tunnel may carry (loopback, link-local, multicast, broadcast).
#include <vector>

#include "core/error.h"
#include "core/ipaddr.h"
#include "platform/tunnelnet.h"
#include "tunnel/spec.h"

namespace heron {

// Empty when the spec's address and allowed prefixes and the server's
// address (as resolved) keep clear of those ranges, of the networks of the
// interfaces in `local` that are up (every one but the tunnel's own adapter)
// and of the uplink's gateway (unspecified: none); else why not, fit for the
// user. Prefixes of length 0 pass: the bring-up splits them into halves that
// every connected route outranks.
Error checkReach(const tunnelSpec& spec, const ipAddr& server, const std::vector<ifAddr>& local,
                 const ipAddr& gateway);

}  // namespace heron
