#include "platform/windows/wfp_windows.h"

#include <cstdio>

namespace heron::wfp {

namespace {

// Weights inside our sublayer; the highest matching filter decides. DNS
// elsewhere outranks every permit but loopback, the tunnel's own DNS and the
// encrypted traffic (a server may listen on port 53).
constexpr uint8_t kLoopback = 15, kTunnelDns = 14, kOwnTraffic = 13, kOtherDns = 12, kAround = 10, kAdapter = 8,
                  kEverything = 0;

condition is(field f, uint64_t v) { return condition{f, match::equal, v}; }

condition to(const ipPrefix& p) {
  condition c{field::remoteAddress};
  c.addr = p;
  return c;
}

condition to(const ipAddr& a) { return to(ipPrefix{a, a.v6 ? 128 : 32}); }

condition to(const char* prefix) { return to(*parsePrefix(prefix)); }

// UDP or TCP to port 53.
std::vector<condition> dnsQuery() {
  return {is(field::protocol, kProtoUDP), is(field::protocol, kProtoTCP), is(field::remotePort, 53)};
}

std::vector<condition> join(std::vector<condition> a, const std::vector<condition>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const char* layerName(layer l) {
  switch (l) {
    case layer::connect4: return "connect4";
    case layer::connect6: return "connect6";
    case layer::accept4: return "accept4";
    case layer::accept6: return "accept6";
  }
  return "?";
}

}  // namespace

std::vector<filter> filtersFor(const firewallPlan& plan, const std::vector<uint8_t>& appId) {
  std::vector<filter> out;
  auto add = [&](const char* name, std::initializer_list<layer> at, uint8_t weight, bool permit,
                 const std::vector<condition>& when) {
    for (layer l : at) out.push_back(filter{name, l, weight, permit, when});
  };
  const auto all = {layer::connect4, layer::connect6, layer::accept4, layer::accept6};
  const bool v6server = plan.server.v6;
  const layer serverOut = v6server ? layer::connect6 : layer::connect4;
  const layer serverIn = v6server ? layer::accept6 : layer::accept4;
  const condition adapter = is(field::localInterface, plan.adapter);

  add("loopback", all, kLoopback, true, {condition{field::flags, match::flagsAllSet, 1 /* IS_LOOPBACK */}});

  // The tunnel's resolvers, through the tunnel only: a program that binds to
  // the uplink and asks the same address is still stopped below.
  for (bool v6 : {false, true}) {
    std::vector<condition> servers;
    for (auto& a : plan.dns)
      if (a.v6 == v6) servers.push_back(to(a));
    if (servers.empty()) continue;
    add("DNS through the tunnel", {v6 ? layer::connect6 : layer::connect4}, kTunnelDns, true,
        join(join({adapter}, dnsQuery()), servers));
  }

  // The encrypted traffic: only our own program, from its own port, to the
  // server's address and port (datagrams the server starts come back in the
  // same way).
  std::vector<condition> own = {is(field::protocol, kProtoUDP), to(plan.server), is(field::remotePort, plan.port)};
  if (plan.listenPort) own.push_back(is(field::localPort, plan.listenPort));
  condition app{field::appId};
  app.bytes = appId;
  own.push_back(app);
  add("the tunnel\u2019s own traffic", {serverOut, serverIn}, kOwnTraffic, true, own);

  // Every other resolver, on every interface, the Tarn adapter and the local
  // network included.
  add("DNS elsewhere", {layer::connect4, layer::connect6}, kOtherDns, false, dnsQuery());

  // The latency probe runs as the user: TCP connects to the server's port 443.
  add("the server\u2019s latency probe", {serverOut}, kAround, true,
      {is(field::protocol, kProtoTCP), to(plan.server), is(field::remotePort, 443)});

  add("DHCP", {layer::connect4, layer::accept4}, kAround, true,
      {is(field::protocol, kProtoUDP), is(field::localPort, 68), is(field::remotePort, 67)});
  add("DHCPv6", {layer::connect6, layer::accept6}, kAround, true,
      {is(field::protocol, kProtoUDP), is(field::localPort, 546), is(field::remotePort, 547)});
  // Router and neighbour solicitation and advertisement, and redirects.
  add("neighbour discovery", {layer::connect6, layer::accept6}, kAround, true,
      {is(field::protocol, kProtoICMPv6), condition{field::icmpType, match::range, 133, 137}});

  if (plan.localNet) {
    add("the local network", {layer::connect4, layer::accept4}, kAround, true,
        {to("10.0.0.0/8"), to("172.16.0.0/12"), to("192.168.0.0/16"), to("169.254.0.0/16"), to("224.0.0.0/4"),
         to("255.255.255.255/32")});
    add("the local network", {layer::connect6, layer::accept6}, kAround, true,
        {to("fe80::/10"), to("fc00::/7"), to("ff00::/8")});
  }

  add("the Tarn adapter", all, kAdapter, true, {adapter});
  add("everything else", all, kEverything, false, {});
  return out;
}

std::string describe(const filter& f) {
  std::string s = std::string(layerName(f.at)) + " " + std::to_string(f.weight) + (f.permit ? " permit" : " block");
  for (auto& c : f.when) {
    char hex[24];
    switch (c.what) {
      case field::localInterface:
        std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(c.num));
        s += std::string(" if=0x") + hex;
        break;
      case field::remoteAddress: {
        s += " to=" + c.addr.addr.text();
        if (c.addr.bits != (c.addr.addr.v6 ? 128 : 32)) s += "/" + std::to_string(c.addr.bits);
        break;
      }
      case field::remotePort: s += " rport=" + std::to_string(c.num); break;
      case field::localPort: s += " lport=" + std::to_string(c.num); break;
      case field::protocol: s += " proto=" + std::to_string(c.num); break;
      case field::appId: s += " app=" + std::to_string(c.bytes.size()) + "B"; break;
      case field::flags: s += " flags&" + std::to_string(c.num); break;
      case field::icmpType: s += " icmp=" + std::to_string(c.num) + "-" + std::to_string(c.high); break;
    }
  }
  return s;
}

}  // namespace heron::wfp
