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

// A range the spec must keep clear of; `local` when it is one of this
// computer's networks rather than a range reserved everywhere.
struct guarded {
  ipPrefix net;
  bool local = false;
};

const std::vector<guarded>& reserved() {
  static const std::vector<guarded> r = [] {
    std::vector<guarded> out;
    for (const char* t : {"0.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "224.0.0.0/4", "240.0.0.0/4", "::/128", "::1/128",
                          "fe80::/10", "ff00::/8"})
      out.push_back({parsePrefix(t).value(), false});
    return out;
  }();
  return r;
}

std::vector<guarded> guardedNets(const std::vector<ifAddr>& local, const ipAddr& gateway) {
  std::vector<guarded> out = reserved();
  for (auto& a : local) {
    // A down interface carries nothing, and an address it kept may be taken
    // (another VPN's adapter, disconnected).
    if (!a.up) continue;
    ipPrefix p = a.prefix;
    p.bits = std::clamp(p.bits, 0, widthOf(p.addr));
    out.push_back({p, true});
  }
  if (!gateway.unspecified()) out.push_back({{gateway, widthOf(gateway)}, true});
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

}  // namespace

Error checkReach(const tunnelSpec& spec, const ipAddr& server, const std::vector<ifAddr>& local,
                 const ipAddr& gateway) {
  const auto nets = guardedNets(local, gateway);

  auto addr = parseIP(spec.Address);
  if (!addr || addr->v6)
    return Error("the tunnel settings ask for " + (addr ? "the address " + addr->text() : std::string("an address")) +
                 ", which isn\u2019t an IPv4 address; connect again");
  if (auto g = hit(nets, *addr))
    return Error("the tunnel settings ask for the address " + addr->text() +
                 (g->local ? ", which another network on this computer uses" : ", which no tunnel may use") +
                 "; connect again");

  for (auto& a : spec.Allowed) {
    // Checked as leniently as anything downstream might read it.
    auto p = parsePrefix(trimSpace(a));
    if (!p || p->bits == 0) continue;
    if (auto g = taken(nets, *p))
      return Error("the tunnel settings would route " + prefixText(*p) + " into the tunnel, " +
                   (g->local ? "which another network on this computer uses" : "a range no tunnel may carry") +
                   "; connect again");
  }

  // Resolvers are reached through the tunnel; one on loopback or on a local
  // network would hand every account's look-ups to whoever listens there.
  for (auto& d : spec.DNS) {
    auto r = parseIP(trimSpace(d));
    if (!r || r->v6) continue;  // skipped by the bring-up anyway
    if (auto g = hit(nets, *r))
      return Error("the tunnel settings name a resolver at " + r->text() +
                   (g->local ? ", which is on a network of this computer" : ", which isn\u2019t an address on the internet") +
                   "; connect again");
  }

  if (auto g = hit(nets, server))
    return Error("the tunnel settings name a server at " + server.text() +
                 (g->local ? ", which is on a network of this computer" : ", which isn\u2019t an address on the internet") +
                 "; connect again");
  return {};
}

}  // namespace heron
