// The tunnel's firewall: the filter set for a plan, checked as data, and
// judged the way the engine arbitrates inside one sublayer (the highest
// matching weight decides) for the ways a program could go around the tunnel.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/windows/wfp_windows.h"

namespace heron {
namespace {

using wfp::field;
using wfp::layer;

constexpr uint64_t kTarn = 0x6008000000000;  // the adapter's LUID
const std::vector<uint8_t> kApp = {'\\', 0, 'd', 0, 'e', 0, 'v', 0};

firewallPlan plainPlan() {
  firewallPlan p;
  p.adapter = kTarn;
  p.server = *parseIP("198.51.100.7");
  p.port = 51820;
  p.listenPort = 40000;
  p.dns = {*parseIP("10.64.0.1")};
  return p;
}

std::vector<std::string> rows(const firewallPlan& p) {
  std::vector<std::string> out;
  for (auto& f : wfp::filtersFor(p, kApp)) out.push_back(wfp::describe(f));
  return out;
}

const std::vector<std::string> kPlainHead = {
    "connect4 15 permit flags&1",
    "connect6 15 permit flags&1",
    "accept4 15 permit flags&1",
    "accept6 15 permit flags&1",
    "connect4 14 permit if=0x6008000000000 proto=17 proto=6 rport=53 to=10.64.0.1",
    "connect4 13 permit proto=17 to=198.51.100.7 rport=51820 lport=40000 app=8B",
    "accept4 13 permit proto=17 to=198.51.100.7 rport=51820 lport=40000 app=8B",
    "connect4 12 block proto=17 proto=6 rport=53",
    "connect6 12 block proto=17 proto=6 rport=53",
    "connect4 10 permit proto=6 to=198.51.100.7 rport=443",
    "connect4 10 permit proto=17 lport=68 rport=67",
    "accept4 10 permit proto=17 lport=68 rport=67",
    "connect6 10 permit proto=17 lport=546 rport=547",
    "accept6 10 permit proto=17 lport=546 rport=547",
    "connect6 10 permit proto=58 icmp=133-137",
    "accept6 10 permit proto=58 icmp=133-137",
};
const std::vector<std::string> kLocalNet = {
    "connect4 10 permit to=10.0.0.0/8 to=172.16.0.0/12 to=192.168.0.0/16 to=169.254.0.0/16 to=224.0.0.0/4 "
    "to=255.255.255.255",
    "accept4 10 permit to=10.0.0.0/8 to=172.16.0.0/12 to=192.168.0.0/16 to=169.254.0.0/16 to=224.0.0.0/4 "
    "to=255.255.255.255",
    "connect6 10 permit to=fe80::/10 to=fc00::/7 to=ff00::/8",
    "accept6 10 permit to=fe80::/10 to=fc00::/7 to=ff00::/8",
};
const std::vector<std::string> kTail = {
    "connect4 8 permit if=0x6008000000000",
    "connect6 8 permit if=0x6008000000000",
    "accept4 8 permit if=0x6008000000000",
    "accept6 8 permit if=0x6008000000000",
    "connect4 0 block",
    "connect6 0 block",
    "accept4 0 block",
    "accept6 0 block",
};

std::vector<std::string> cat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(FirewallFilters, PlainPlan) {
  EXPECT_EQ(rows(plainPlan()), cat({kPlainHead, kTail}));
  // The program's identity travels whole.
  for (auto& f : wfp::filtersFor(plainPlan(), kApp))
    for (auto& c : f.when)
      if (c.what == field::appId) EXPECT_EQ(c.bytes, kApp);
}

TEST(FirewallFilters, LocalNetAddsTheLanBelowTheDnsBlock) {
  auto p = plainPlan();
  p.localNet = true;
  EXPECT_EQ(rows(p), cat({kPlainHead, kLocalNet, kTail}));
}

TEST(FirewallFilters, SeveralDnsServersOfBothFamilies) {
  auto p = plainPlan();
  p.dns = {*parseIP("10.64.0.1"), *parseIP("fd00::53"), *parseIP("10.64.0.2")};
  auto r = rows(p);
  ASSERT_GE(r.size(), 6u);
  EXPECT_EQ(r[4], "connect4 14 permit if=0x6008000000000 proto=17 proto=6 rport=53 to=10.64.0.1 to=10.64.0.2");
  EXPECT_EQ(r[5], "connect6 14 permit if=0x6008000000000 proto=17 proto=6 rport=53 to=fd00::53");
  EXPECT_EQ(r.size(), kPlainHead.size() + kTail.size() + 1);
}

TEST(FirewallFilters, NoDnsServersAndNoListenPort) {
  auto p = plainPlan();
  p.dns.clear();
  p.listenPort = 0;
  auto r = rows(p);
  auto want = cat({kPlainHead, kTail});
  want.erase(want.begin() + 4);  // no resolver is permitted at all
  want[4] = "connect4 13 permit proto=17 to=198.51.100.7 rport=51820 app=8B";
  want[5] = "accept4 13 permit proto=17 to=198.51.100.7 rport=51820 app=8B";
  EXPECT_EQ(r, want);
}

// What one packet, connection or first datagram shows the engine.
struct traffic {
  layer at;
  uint64_t iface;
  uint8_t proto;
  std::string remote;
  uint16_t rport = 0;
  uint16_t lport = 50000;
  bool ours = false;  // sent by our own program
  bool loopback = false;
};

bool matches(const wfp::condition& c, const traffic& t) {
  switch (c.what) {
    case field::localInterface: return t.iface == c.num;
    case field::protocol: return t.proto == c.num;
    case field::remotePort: return t.rport == c.num;
    case field::localPort: return t.lport == c.num;
    case field::icmpType: return t.lport >= c.num && t.lport <= c.high;  // the type rides in the local port
    case field::flags: return t.loopback;
    case field::appId: return t.ours;
    case field::remoteAddress: {
      auto a = *parseIP(t.remote);
      if (a.v6 != c.addr.addr.v6) return false;
      for (int i = 0; i < c.addr.bits; i++) {
        int bit = 7 - i % 8;
        if (((a.b[i / 8] >> bit) & 1) != ((c.addr.addr.b[i / 8] >> bit) & 1)) return false;
      }
      return true;
    }
  }
  return false;
}

// Inside one sublayer: the matching filter of the highest weight decides.
std::optional<wfp::filter> decide(const std::vector<wfp::filter>& fs, const traffic& t) {
  std::optional<wfp::filter> best;
  for (auto& f : fs) {
    if (f.at != t.at) continue;
    bool all = true;
    // Conditions on one field are alternatives.
    for (auto& c : f.when) {
      bool any = false;
      for (auto& d : f.when)
        if (d.what == c.what && matches(d, t)) any = true;
      all = all && any;
    }
    if (all && (!best || f.weight > best->weight)) best = f;
  }
  return best;
}

TEST(FirewallFilters, WaysAroundTheTunnelAreClosed) {
  constexpr uint64_t kUplink = 0x6000000000001;
  auto plain = plainPlan();
  auto lan = plainPlan();
  lan.localNet = true;
  auto port53 = plainPlan();
  port53.port = 53;
  struct row {
    const char* what;
    const firewallPlan& plan;
    traffic t;
    bool permitted;
  } cases[] = {
      {"web through the tunnel", plain, {layer::connect4, kTarn, 6, "93.184.216.34", 443}, true},
      {"IPv6 through the tunnel", plain, {layer::connect6, kTarn, 6, "2001:db8::1", 443}, true},
      {"a connection the tunnel brings in", plain, {layer::accept4, kTarn, 6, "10.64.0.9", 50123, 22}, true},
      {"a socket bound to the uplink", plain, {layer::connect4, kUplink, 6, "93.184.216.34", 443}, false},
      {"ping out of the uplink", plain, {layer::connect4, kUplink, 1, "93.184.216.34"}, false},
      {"IPv6 out of the uplink", plain, {layer::connect6, kUplink, 6, "2001:db8::1", 443}, false},
      {"a connection from the uplink's side", plain, {layer::accept4, kUplink, 6, "203.0.113.5", 50123, 22}, false},
      {"the tunnel's resolver", plain, {layer::connect4, kTarn, 17, "10.64.0.1", 53}, true},
      {"another resolver through the tunnel", plain, {layer::connect4, kTarn, 17, "1.1.1.1", 53}, false},
      {"DNS over TCP to another resolver", plain, {layer::connect4, kTarn, 6, "8.8.8.8", 53}, false},
      {"the tunnel's resolver by the uplink", plain, {layer::connect4, kUplink, 17, "10.64.0.1", 53}, false},
      {"IPv6 DNS through the tunnel", plain, {layer::connect6, kTarn, 17, "2001:4860:4860::8888", 53}, false},
      {"the router's resolver with the LAN on", lan, {layer::connect4, kUplink, 17, "192.168.1.1", 53}, false},
      {"our datagrams to the server", plain, {layer::connect4, kUplink, 17, "198.51.100.7", 51820, 40000, true}, true},
      {"the server's datagrams to us", plain, {layer::accept4, kUplink, 17, "198.51.100.7", 51820, 40000, true}, true},
      {"another program to the server's port", plain, {layer::connect4, kUplink, 17, "198.51.100.7", 51820, 40000},
       false},
      {"our program from another port", plain, {layer::connect4, kUplink, 17, "198.51.100.7", 51820, 40001, true},
       false},
      {"TCP to the server on another port", plain, {layer::connect4, kUplink, 6, "198.51.100.7", 8080}, false},
      {"the latency probe", plain, {layer::connect4, kUplink, 6, "198.51.100.7", 443}, true},
      {"a server listening on port 53", port53, {layer::connect4, kUplink, 17, "198.51.100.7", 53, 40000, true}, true},
      {"loopback", plain, {layer::connect4, 1, 6, "127.0.0.1", 8080, 50000, false, true}, true},
      {"IPv6 loopback", plain, {layer::connect6, 1, 6, "::1", 8080, 50000, false, true}, true},
      {"DHCP", plain, {layer::connect4, kUplink, 17, "255.255.255.255", 67, 68}, true},
      {"router solicitation", plain, {layer::connect6, kUplink, 58, "ff02::2", 0, 133}, true},
      {"an echo request over IPv6", plain, {layer::connect6, kUplink, 58, "2001:db8::1", 0, 128}, false},
      {"the printer with the LAN off", plain, {layer::connect4, kUplink, 6, "192.168.1.20", 631}, false},
      {"the printer with the LAN on", lan, {layer::connect4, kUplink, 6, "192.168.1.20", 631}, true},
      {"a link-local IPv6 neighbour with the LAN on", lan, {layer::connect6, kUplink, 6, "fe80::1", 445}, true},
      {"the internet with the LAN on", lan, {layer::connect4, kUplink, 6, "93.184.216.34", 443}, false},
  };
  for (auto& c : cases) {
    auto f = decide(wfp::filtersFor(c.plan, kApp), c.t);
    ASSERT_TRUE(f) << c.what << ": no filter matched";
    EXPECT_EQ(f->permit, c.permitted) << c.what << ": decided by \"" << f->name << "\"";
  }
}

}  // namespace
}  // namespace heron
