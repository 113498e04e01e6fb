/*
 * Checks checkReach and routedNets against one fixed computer: an uplink, a container bridge, a
 * VPN adapter that is down, and an office network behind the router. The first test starts each
 * case from a spec that passes and changes its address, allowed prefixes, server or resolvers. It
 * then checks the kind of refusal and a fragment the message must hold. The second test uses the
 * overload that takes only interfaces and a gateway, to show what counts as guarded. The third
 * feeds routedNets a route table and checks which prefixes survive, in order and without
 * duplicates.
 */
#include "tunnel/reach.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tunnel/spec.h"

namespace heron {
namespace {

// value() throws on text that does not parse, so a typo in a fixture fails the test instead of
// yielding an empty prefix.
ipPrefix reachNet(const char* t) { return parsePrefix(t).value(); }
ipAddr reachIp(const char* t) { return parseIP(t).value(); }

// A computer on an uplink 10.251.0.0/24 behind 10.251.0.1 (with an IPv6
// network too), a container bridge that is up, and another VPN's adapter
// that is down but kept its address.
const std::vector<ifAddr> kReachLocal = {
    {1, reachNet("127.0.0.1/8"), true},       {1, reachNet("::1/128"), true},
    {3, reachNet("10.251.0.20/24"), true},    {3, reachNet("fd00:1::20/64"), true},
    {3, reachNet("fe80::20/64"), true},       {4, reachNet("172.17.0.1/16"), true},
    {11, reachNet("10.66.0.8/16"), false},
};
const ipAddr kReachGateway = reachIp("10.251.0.1");
// An office network behind the uplink's router.
const std::vector<ipPrefix> kReachRouted = {reachNet("10.99.0.0/16"), reachNet("fd99::/32")};

tunnelSpec reachSpec() {
  return tunnelSpec{"nyc-1", "New York", "k", "k", "vpn.example", 51820, "10.66.0.7", {"1.1.1.1"}, 1420,
                    {"0.0.0.0/0", "::/0"}, true};
}

// Each case changes one thing of a spec that passes; `refused` is the
// offending value as the error names it, and whether it is one of this
// computer's networks (rather than a range no tunnel may carry).
TEST(TunnelReach, WhatTheSpecMayAskFor) {
  // For local, the message must mention "this computer"; for every other refusal it must not.
  enum kind { ok, local, reserved, notV4, notPrivate };
  struct Case {
    const char* name;
    std::string address;
    std::vector<std::string> allowed;
    const char* server;
    kind want;
    const char* named = "";
    // A public resolver, which no guarded range holds.
    std::vector<std::string> dns = {"1.1.1.1"};
  };
  // Length-0 prefixes, which firstConflict skips, so these cases test only the address, server or
  // resolvers.
  const std::vector<std::string> kWhole = {"0.0.0.0/0", "::/0"};
  const Case cases[] = {
      {"the usual tunnel", "10.66.0.7", kWhole, "203.0.113.5", ok},
      {"the public-only list", "10.66.0.7", splitList(kPublicOnly), "203.0.113.5", ok},
      {"an address a down adapter holds", "10.66.0.8", kWhole, "203.0.113.5", ok},

      {"another host on the uplink", "10.251.0.9", kWhole, "203.0.113.5", local, "the address 10.251.0.9,"},
      {"the gateway", "10.251.0.1", kWhole, "203.0.113.5", local, "the address 10.251.0.1,"},
      {"the uplink's own address", "10.251.0.20", kWhole, "203.0.113.5", local, "the address 10.251.0.20,"},
      {"the uplink's network address", "10.251.0.0", kWhole, "203.0.113.5", local, "the address 10.251.0.0,"},
      {"the uplink's broadcast", "10.251.0.255", kWhole, "203.0.113.5", local, "the address 10.251.0.255,"},
      {"held by an up interface", "172.17.0.1", kWhole, "203.0.113.5", local, "the address 172.17.0.1,"},
      {"loopback", "127.0.0.2", kWhole, "203.0.113.5", reserved, "the address 127.0.0.2,"},
      {"link-local", "169.254.7.7", kWhole, "203.0.113.5", reserved, "the address 169.254.7.7,"},
      {"multicast", "224.0.0.5", kWhole, "203.0.113.5", reserved, "the address 224.0.0.5,"},
      {"broadcast", "255.255.255.255", kWhole, "203.0.113.5", reserved, "the address 255.255.255.255,"},
      {"unspecified", "0.0.0.0", kWhole, "203.0.113.5", reserved, "the address 0.0.0.0,"},
      {"IPv6", "fd00:1::99", kWhole, "203.0.113.5", notV4, "the address fd00:1::99,"},
      {"a public address", "1.1.1.1", kWhole, "203.0.113.5", notPrivate, "the address 1.1.1.1,"},
      {"the server's own", "203.0.113.5", kWhole, "203.0.113.5", notPrivate, "the address 203.0.113.5,"},
      {"just past 172.16.0.0/12", "172.32.0.1", kWhole, "203.0.113.5", notPrivate, "the address 172.32.0.1,"},
      {"just past 100.64.0.0/10", "100.128.0.1", kWhole, "203.0.113.5", notPrivate, "the address 100.128.0.1,"},
      {"the other private ranges", "192.168.77.2", kWhole, "203.0.113.5", ok},
      {"the shared range", "100.64.0.9", kWhole, "203.0.113.5", ok},
      {"a host behind the router", "10.99.1.1", kWhole, "203.0.113.5", local, "the address 10.99.1.1,"},

      {"a wider prefix around the uplink", "10.66.0.7", {"10.0.0.0/8", "10.251.0.0/16"}, "203.0.113.5", ok},
      {"a wider IPv6 prefix", "10.66.0.7", {"fd00:1::/48", "fd00::/8"}, "203.0.113.5", ok},
      {"a route inside a down adapter's network", "10.66.0.7", {"10.66.0.0/24"}, "203.0.113.5", ok},
      {"the uplink's network", "10.66.0.7", {"10.251.0.0/24"}, "203.0.113.5", local, "route 10.251.0.0/24 "},
      {"part of the network behind the router", "10.66.0.7", {"10.99.1.0/24"}, "203.0.113.5", local,
       "route 10.99.1.0/24 "},
      {"all of it", "10.66.0.7", {"10.99.0.0/16"}, "203.0.113.5", local, "route 10.99.0.0/16 "},
      {"a range around it", "10.66.0.7", {"10.0.0.0/8"}, "203.0.113.5", ok},
      {"an IPv6 network behind the router", "10.66.0.7", {"::/0", "fd99:0:1::/48"}, "203.0.113.5", local,
       "route fd99:0:1::/48 "},
      {"half of it", "10.66.0.7", {"10.251.0.128/25"}, "203.0.113.5", local, "route 10.251.0.128/25 "},
      {"a host on it", "10.66.0.7", {"0.0.0.0/0", "10.251.0.9/32"}, "203.0.113.5", local, "route 10.251.0.9/32 "},
      {"the gateway alone", "10.66.0.7", {"10.251.0.1/32"}, "203.0.113.5", local, "route 10.251.0.1/32 "},
      {"loosely written", "10.66.0.7", {" 10.251.0.0/24 "}, "203.0.113.5", local, "route 10.251.0.0/24 "},
      {"the uplink's IPv6 network", "10.66.0.7", {"fd00:1::/64"}, "203.0.113.5", local, "route fd00:1::/64 "},
      {"the bridge's network", "10.66.0.7", {"172.17.0.0/16"}, "203.0.113.5", local, "route 172.17.0.0/16 "},
      {"loopback routed", "10.66.0.7", {"127.0.0.0/8"}, "203.0.113.5", reserved, "route 127.0.0.0/8 "},
      {"multicast routed", "10.66.0.7", {"224.0.0.0/4"}, "203.0.113.5", reserved, "route 224.0.0.0/4 "},
      {"link-local routed", "10.66.0.7", {"169.254.169.254/32"}, "203.0.113.5", reserved, "route 169.254.169.254/32 "},
      {"IPv6 link-local routed", "10.66.0.7", {"::/0", "fe80::/64"}, "203.0.113.5", reserved, "route fe80::/64 "},

      {"a server on a down adapter's network", "10.66.0.7", kWhole, "10.66.0.9", ok},
      {"a server behind the router", "10.66.0.7", kWhole, "10.99.1.1", ok},
      {"a resolver behind the router", "10.66.0.7", kWhole, "203.0.113.5", ok, "", {"10.99.0.53"}},
      {"a server at loopback", "10.66.0.7", kWhole, "127.0.0.1", reserved, "server at 127.0.0.1,"},
      {"a server at broadcast", "10.66.0.7", kWhole, "255.255.255.255", reserved, "server at 255.255.255.255,"},
      {"a server at multicast", "10.66.0.7", kWhole, "224.0.0.1", reserved, "server at 224.0.0.1,"},
      {"a server at 0.0.0.0", "10.66.0.7", kWhole, "0.0.0.0", reserved, "server at 0.0.0.0,"},
      {"a server at link-local", "10.66.0.7", kWhole, "169.254.169.254", reserved, "server at 169.254.169.254,"},
      {"a server at the gateway", "10.66.0.7", kWhole, "10.251.0.1", local, "server at 10.251.0.1,"},
      {"a server on the uplink", "10.66.0.7", kWhole, "10.251.0.9", local, "server at 10.251.0.9,"},
      {"a server on the bridge", "10.66.0.7", kWhole, "172.17.0.2", local, "server at 172.17.0.2,"},

      {"resolvers inside the tunnel", "10.66.0.7", kWhole, "203.0.113.5", ok, "", {"10.66.0.1", "9.9.9.9", "::1", "x"}},
      {"a resolver at loopback", "10.66.0.7", kWhole, "203.0.113.5", reserved, "resolver at 127.0.0.1,",
       {"1.1.1.1", " 127.0.0.1"}},
      {"a resolver on the uplink", "10.66.0.7", kWhole, "203.0.113.5", local, "resolver at 10.251.0.9,", {"10.251.0.9"}},
  };
  // Each case rebuilds the spec from reachSpec, so no change leaks into the next case.
  for (auto& c : cases) {
    auto s = reachSpec();
    s.Address = c.address;
    s.Allowed = c.allowed;
    s.DNS = c.dns;
    Error e = checkReach(s, reachIp(c.server), reachView{kReachLocal, kReachRouted, kReachGateway});
    if (c.want == ok) {
      EXPECT_FALSE(e) << c.name << ": " << e.msg;
      continue;
    }
    if (!e) {
      ADD_FAILURE() << c.name << ": accepted";
      continue;
    }
    EXPECT_NE(e.msg.find(c.named), std::string::npos) << c.name << ": " << e.msg;
    // The user is told whether another network is in the way.
    EXPECT_EQ(e.msg.find("this computer") != std::string::npos, c.want == local) << c.name << ": " << e.msg;
    if (c.want == notV4) EXPECT_NE(e.msg.find("isn\u2019t an IPv4 address"), std::string::npos) << e.msg;
    if (c.want == notPrivate) EXPECT_NE(e.msg.find("isn\u2019t a private address"), std::string::npos) << e.msg;
    // "; connect again" is 15 characters, and every refusal is longer than that.
    EXPECT_EQ(e.msg.substr(e.msg.size() - 15), "; connect again") << c.name;
  }
}

// The gateway counts only when there is one, and only interfaces that are up.
TEST(TunnelReach, OnlyWhatTheSystemUsesIsGuarded) {
  auto s = reachSpec();
  s.Address = "10.251.0.1";
  EXPECT_TRUE(checkReach(s, reachIp("203.0.113.5"), {}, kReachGateway));
  // A default ipAddr, which this test expects to count as no gateway, so the same address is
  // accepted.
  EXPECT_FALSE(checkReach(s, reachIp("203.0.113.5"), {}, ipAddr{}));
  s.Address = "10.251.0.9";
  auto down = kReachLocal;
  for (auto& a : down) a.up = false;
  EXPECT_FALSE(checkReach(s, reachIp("203.0.113.5"), down, ipAddr{}));
  EXPECT_TRUE(checkReach(s, reachIp("203.0.113.5"), kReachLocal, ipAddr{}));
}

// The routing table's networks that count: those with a prefix, through an
// interface that is up and isn't the tunnel's, and never the server's own
// route (the tunnel adds it).
TEST(TunnelReach, RoutedNetworks) {
  // Interface numbers; only `down` answers false to isUp.
  const uint64_t ours = 77, uplink = 3, down = 11, expired = 12;
  // Every row defaults to an unlimited lifetime; a lifetime of 0 marks it expired.
  auto row = [](uint64_t luid, const char* dst, uint32_t life = 0xffffffff) {
    auto p = reachNet(dst);
    return routeRow{luid, p.bits, reachIp("10.251.0.1"), life, 0, p.addr};
  };
  const std::vector<routeRow> rows = {
      row(uplink, "0.0.0.0/0"),       row(uplink, "10.99.0.0/16"),     row(uplink, "10.99.0.0/16"),
      row(uplink, "203.0.113.5/32"),  row(uplink, "203.0.113.0/24"),  row(ours, "0.0.0.0/1"),
      row(ours, "10.66.0.0/16"),      row(down, "10.88.0.0/24"),       row(expired, "10.77.0.0/16", 0),
      row(uplink, "192.168.5.0/24"),  row(4, "0.0.0.0/1"),              row(4, "128.0.0.0/1"),
      row(4, "::/1"),                 row(4, "8000::/1"),              row(uplink, "fd00::/8"),
  };
  std::vector<uint64_t> asked;
  // The 0 in the list stands for no adapter, as the header allows.
  auto got = routedNets(rows, {ours, 0}, reachIp("203.0.113.5"), [&](uint64_t luid) {
    asked.push_back(luid);
    return luid != down;
  });
  std::vector<std::string> seen;
  for (auto& p : got) seen.push_back(p.addr.text() + "/" + std::to_string(p.bits));
  // Survivors keep the order of the table.
  EXPECT_EQ(seen, (std::vector<std::string>{"10.99.0.0/16", "203.0.113.0/24", "192.168.5.0/24", "fd00::/8"}));
  // The `ours` filter runs before isUp, so the tunnel's own interface is never asked about.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), ours), 0);
}

}  // namespace
}  // namespace heron
