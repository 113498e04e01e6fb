#include "tunnel/reach.h"

#include <algorithm>
#include <optional>
#include <string>

#include "core/text.h"

namespace heron {

namespace {

int widthOf(const ipAddr& a) { return a.v6 ? 128 : 32; }

bool bit(const ipAddr& a, int i) { return (a.b[size_t(i / 8)] & (0x80 >> (i % 8))) != 0; }

// Whether a lies in p.
bool within(const ipAddr& a, const ipPrefix& p) {
  if (a.v6 != p.addr.v6) return false;
  for (int i = 0; i < p.bits; i++)
    if (bit(a, i) != bit(p.addr, i)) return false;
  return true;
}

std::string prefixText(const ipPrefix& p) { return p.addr.text() + "/" + std::to_string(p.bits); }

// The prefix with its length in range and the host bits cleared.
ipPrefix clamped(ipPrefix p) {
  p.bits = std::clamp(p.bits, 0, widthOf(p.addr));
  for (int i = p.bits; i < widthOf(p.addr); i++) p.addr.b[size_t(i / 8)] &= uint8_t(~(0x80 >> (i % 8)));
  return p;
}

// A range the spec must keep clear of, and whose it is.
struct guarded {
  enum kind { reserved, local, routed };
  ipPrefix net;
  kind of = reserved;
};

const std::vector<guarded>& reservedNets() {
  static const std::vector<guarded> r = [] {
    std::vector<guarded> out;
    for (const char* t : {"0.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "224.0.0.0/4", "240.0.0.0/4", "::/128", "::1/128",
                          "fe80::/10", "ff00::/8"})
      out.push_back({parsePrefix(t).value(), guarded::reserved});
    return out;
  }();
  return r;
}

// The ranges tunnels take their addresses from: the private ones and the shared one.
const std::vector<ipPrefix>& tunnelRanges() {
  static const std::vector<ipPrefix> r = [] {
    std::vector<ipPrefix> out;
    for (const char* t : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10"})
      out.push_back(parsePrefix(t).value());
    return out;
  }();
  return r;
}

std::vector<guarded> guardedNets(const reachView& v) {
  std::vector<guarded> out = reservedNets();
  for (auto& a : v.local) {
    // A down interface carries nothing, and an address it kept may be taken
    // (another VPN's adapter, disconnected).
    if (!a.up) continue;
    out.push_back({clamped(a.prefix), guarded::local});
  }
  if (!v.gateway.unspecified()) out.push_back({{v.gateway, widthOf(v.gateway)}, guarded::local});
  return out;
}

const guarded* hit(const std::vector<guarded>& nets, const ipAddr& a) {
  for (auto& g : nets)
    if (within(a, g.net)) return &g;
  return nullptr;
}

// A route to p would take traffic from g: it is at least as specific and lies in it.
const guarded* taken(const std::vector<guarded>& nets, const ipPrefix& p) {
  for (auto& g : nets)
    if (p.bits >= g.net.bits && within(p.addr, g.net)) return &g;
  return nullptr;
}

enum class part { address, allowed, resolver, server };

struct conflict {
  part what;
  std::string value;
  const guarded* g;
};

// The first thing the spec asks for that a guarded range holds. `nets` guard
// everything; `routed` only what the spec routes into the tunnel (the server
// and resolvers may well sit behind a router).
std::optional<conflict> firstConflict(const tunnelSpec& spec, const ipAddr& server, const std::vector<guarded>& nets,
                                      const std::vector<guarded>& routed) {
  if (auto addr = parseIP(spec.Address); addr && !addr->v6) {
    auto g = hit(nets, *addr);
    if (!g) g = hit(routed, *addr);
    if (g) return conflict{part::address, addr->text(), g};
  }
  for (auto& a : spec.Allowed) {
    // Checked as leniently as anything downstream might read it.
    auto p = parsePrefix(trimSpace(a));
    if (!p || p->bits == 0) continue;
    auto g = taken(nets, *p);
    if (!g) g = taken(routed, *p);
    if (g) return conflict{part::allowed, prefixText(*p), g};
  }
  // Resolvers are reached through the tunnel; one on loopback or on a local
  // network would hand every account's look-ups to whoever listens there.
  for (auto& d : spec.DNS) {
    auto r = parseIP(trimSpace(d));
    if (!r || r->v6) continue;  // skipped by the bring-up anyway
    if (auto g = hit(nets, *r)) return conflict{part::resolver, r->text(), g};
  }
  if (auto g = hit(nets, server)) return conflict{part::server, server.text(), g};
  return std::nullopt;
}

std::vector<guarded> routedGuards(const reachView& v) {
  std::vector<guarded> out;
  for (auto& p : v.routed)
    if (p.bits > 0) out.push_back({clamped(p), guarded::routed});
  return out;
}

}  // namespace

Error checkReach(const tunnelSpec& spec, const ipAddr& server, const reachView& view) {
  auto addr = parseIP(spec.Address);
  if (!addr || addr->v6)
    return Error("the tunnel settings ask for " + (addr ? "the address " + addr->text() : std::string("an address")) +
                 ", which isn\u2019t an IPv4 address; connect again");

  const auto nets = guardedNets(view), routed = routedGuards(view);
  if (auto c = firstConflict(spec, server, nets, routed)) {
    const bool mine = c->g->of != guarded::reserved;
    const char* where = c->g->of == guarded::routed ? ", which this computer reaches through another network"
                                                     : ", which another network on this computer uses";
    switch (c->what) {
      case part::address:
        return Error("the tunnel settings ask for the address " + c->value + (mine ? where : ", which no tunnel may use") +
                     "; connect again");
      case part::allowed:
        return Error("the tunnel settings would route " + c->value + " into the tunnel" +
                     (mine ? where : ", a range no tunnel may carry") + "; connect again");
      case part::resolver:
        return Error("the tunnel settings name a resolver at " + c->value +
                     (mine ? ", which is on a network of this computer" : ", which isn\u2019t an address on the internet") +
                     "; connect again");
      case part::server:
        return Error("the tunnel settings name a server at " + c->value +
                     (mine ? ", which is on a network of this computer" : ", which isn\u2019t an address on the internet") +
                     "; connect again");
    }
  }
  // Anything else would take a public host's traffic, or one that the
  // routing table reaches another way, from every account.
  if (std::none_of(tunnelRanges().begin(), tunnelRanges().end(), [&](auto& r) { return within(*addr, r); }))
    return Error("the tunnel settings ask for the address " + addr->text() + ", which isn\u2019t a private address; connect again");
  return {};
}

std::optional<ipPrefix> joinedNetwork(const tunnelSpec& spec, const ipAddr& server, const reachView& view) {
  auto nets = guardedNets(view), routed = routedGuards(view);
  // The tunnel's own address as a host entry is no network joined: a system
  // may list it (or its host route) under another interface for a while
  // after the adapter was made anew.
  if (auto own = parseIP(spec.Address); own && !own->v6)
    for (auto* list : {&nets, &routed})
      std::erase_if(*list, [&](const guarded& g) { return g.net.bits == 32 && g.net.addr == *own; });
  if (auto c = firstConflict(spec, server, nets, routed)) return c->g->net;
  return std::nullopt;
}

std::vector<ipPrefix> routedNets(const std::vector<routeRow>& rows, const std::vector<uint64_t>& ours,
                                 const ipAddr& server, const std::function<bool(uint64_t)>& isUp) {
  std::vector<ipPrefix> out;
  for (auto& r : rows) {
    if (r.prefixLen <= 0 || r.validLifetime == 0) continue;
    // Another VPN's halves of the default route (0.0.0.0/1, 128.0.0.0/1,
    // ::/1) and IPv4 routes as wide: guarded, they would refuse every tunnel
    // address while that VPN is up. Wide IPv6 routes (fd00::/8 from a
    // router) stay guarded: no tunnel address is IPv6.
    if (r.prefixLen < (r.dest.v6 ? 2 : 8)) continue;
    if (std::find(ours.begin(), ours.end(), r.luid) != ours.end()) continue;
    if (r.prefixLen >= widthOf(r.dest) && r.dest == server) continue;
    if (!isUp(r.luid)) continue;
    ipPrefix p = clamped({r.dest, r.prefixLen});
    if (std::none_of(out.begin(), out.end(), [&](auto& q) { return q.bits == p.bits && q.addr == p.addr; }))
      out.push_back(p);
  }
  return out;
}

}  // namespace heron
