#include "tunnel/reach.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunnel/spec.h"

namespace heron {
namespace {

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

tunnelSpec reachSpec() {
  return tunnelSpec{"nyc-1", "New York", "k", "k", "vpn.example", 51820, "10.66.0.7", {"1.1.1.1"}, 1420,
                    {"0.0.0.0/0", "::/0"}, true};
}

// Each case changes one thing of a spec that passes; `refused` is the
// offending value as the error names it, and whether it is one of this
// computer's networks (rather than a range no tunnel may carry).
TEST(TunnelReach, WhatTheSpecMayAskFor) {
  enum kind { ok, local, reserved, notV4 };
  struct Case {
    const char* name;
    std::string address;
    std::vector<std::string> allowed;
    const char* server;
    kind want;
    const char* named = "";
    std::vector<std::string> dns = {"1.1.1.1"};
  };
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

      {"a wider prefix around the uplink", "10.66.0.7", {"10.0.0.0/8", "10.251.0.0/16"}, "203.0.113.5", ok},
      {"a wider IPv6 prefix", "10.66.0.7", {"fd00:1::/48", "fd00::/8"}, "203.0.113.5", ok},
      {"a route inside a down adapter's network", "10.66.0.7", {"10.66.0.0/24"}, "203.0.113.5", ok},
      {"the uplink's network", "10.66.0.7", {"10.251.0.0/24"}, "203.0.113.5", local, "route 10.251.0.0/24 "},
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
  for (auto& c : cases) {
    auto s = reachSpec();
    s.Address = c.address;
    s.Allowed = c.allowed;
    s.DNS = c.dns;
    Error e = checkReach(s, reachIp(c.server), kReachLocal, kReachGateway);
    if (c.want == ok) {
      EXPECT_FALSE(e) << c.name << ": " << e.msg;
      continue;
    }
    EXPECT_NE(e.msg.find(c.named), std::string::npos) << c.name << ": " << e.msg;
    // The user is told whether another network is in the way.
    EXPECT_EQ(e.msg.find("this computer") != std::string::npos, c.want == local) << c.name << ": " << e.msg;
    if (c.want == notV4) EXPECT_NE(e.msg.find("isn\u2019t an IPv4 address"), std::string::npos) << e.msg;
    EXPECT_EQ(e.msg.substr(e.msg.size() - 15), "; connect again") << c.name;
  }
}

// The gateway counts only when there is one, and only interfaces that are up.
TEST(TunnelReach, OnlyWhatTheSystemUsesIsGuarded) {
  auto s = reachSpec();
  s.Address = "10.251.0.1";
  EXPECT_TRUE(checkReach(s, reachIp("203.0.113.5"), {}, kReachGateway));
  EXPECT_FALSE(checkReach(s, reachIp("203.0.113.5"), {}, ipAddr{}));
  s.Address = "10.251.0.9";
  auto down = kReachLocal;
  for (auto& a : down) a.up = false;
  EXPECT_FALSE(checkReach(s, reachIp("203.0.113.5"), down, ipAddr{}));
  EXPECT_TRUE(checkReach(s, reachIp("203.0.113.5"), kReachLocal, ipAddr{}));
}

}  // namespace
}  // namespace heron
