// The tunnel's firewall: the filter set for a plan, checked as data, and
// judged the way the engine arbitrates inside one sublayer (the highest
// matching weight decides) for the ways a program could go around the tunnel;
// then the session against a recording engine (Wine's fwpuclnt leaves the
// transactions as stubs that raise an exception), and against Wine's own
// where it answers.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/tunnelnet.h"
#include "platform/windows/sysdll.h"
#include "platform/windows/wfp_windows.h"
#include "platform/windows/wide.h"

namespace heron {
namespace {

using wfp::field;
using wfp::layer;

// kApp holds the same eight bytes as gAppBytes below, so filters predicted with kApp equal those
// the session builds from the recording engine's app id; in describe() rows it shows only by its
// size, as app=8B.
constexpr uint64_t kTarn = 0x6008000000000;  // the adapter's LUID
const std::vector<uint8_t> kApp = {'\\', 0, 'd', 0, 'e', 0, 'v', 0};

// The baseline plan every test starts from; its server, ports and resolver are the values that
// appear in the expected rows below.
firewallPlan plainPlan() {
  firewallPlan p;
  p.adapter = kTarn;
  p.server = *parseIP("198.51.100.7");
  p.port = 51820;
  p.listenPort = 40000;
  p.dns = {*parseIP("10.64.0.1")};
  return p;
}

// Keeps filtersFor's order, so comparing against the tables checks the order of the filters as
// well as their content.
std::vector<std::string> rows(const firewallPlan& p) {
  std::vector<std::string> out;
  for (auto& f : wfp::filtersFor(p, kApp)) out.push_back(wfp::describe(f));
  return out;
}

// Each row reads layer, weight, action, then conditions. Index 4 is the resolver permit that
// NoDnsServersAndNoListenPort erases, and indices 5 and 6 are the hard permits for the program's
// own datagrams.
const std::vector<std::string> kPlainHead = {
    "connect4 15 permit flags&1",
    "connect6 15 permit flags&1",
    "accept4 15 permit flags&1",
    "accept6 15 permit flags&1",
    "connect4 14 permit if=0x6008000000000 proto=17 proto=6 rport=53 to=10.64.0.1",
    "connect4 13 permit hard proto=17 to=198.51.100.7 rport=51820 lport=40000 app=8B",
    "accept4 13 permit hard proto=17 to=198.51.100.7 rport=51820 lport=40000 app=8B",
    "connect4 12 block proto=17 proto=6 rport=53",
    "connect6 12 block proto=17 proto=6 rport=53",
    "connect4 10 permit proto=6 to=198.51.100.7 rport=443 app=8B",
    "connect4 10 permit proto=17 lport=68 rport=67 to=255.255.255.255",
    "accept4 10 permit proto=17 lport=68 rport=67",
    "connect6 10 permit proto=17 lport=546 rport=547 to=ff02::1:2 to=ff05::1:3",
    "accept6 10 permit proto=17 lport=546 rport=547 to=fe80::/10",
    "connect6 10 permit proto=58 icmp=133-137",
    "accept6 10 permit proto=58 icmp=133-137",
};
// Added only with localNet, at weight 10, so the weight-12 DNS block still wins for port 53 to a
// LAN address, as the router's-resolver case checks.
const std::vector<std::string> kLocalNet = {
    "connect4 10 permit to=10.0.0.0/8 to=172.16.0.0/12 to=192.168.0.0/16 to=169.254.0.0/16 to=224.0.0.0/4 "
    "to=255.255.255.255",
    "accept4 10 permit to=10.0.0.0/8 to=172.16.0.0/12 to=192.168.0.0/16 to=169.254.0.0/16 to=224.0.0.0/4 "
    "to=255.255.255.255",
    "connect6 10 permit to=fe80::/10 to=fc00::/7 to=ff00::/8",
    "accept6 10 permit to=fe80::/10 to=fc00::/7 to=ff00::/8",
};
// Weight 8 lets anything on the adapter through; the condition-free weight-0 blocks catch whatever
// matched nothing above them on each of the four layers.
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

// Joins the parts in the order given, which is the order the filter set must come in.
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

// The LAN rows go between the head and the tail, after the weight-10 head rows and before the
// weight-8 adapter permits.
TEST(FirewallFilters, LocalNetAddsTheLanBelowTheDnsBlock) {
  auto p = plainPlan();
  p.localNet = true;
  EXPECT_EQ(rows(p), cat({kPlainHead, kLocalNet, kTail}));
}

// Addresses of one family share a row in the order given; the IPv6 resolver gets its own connect6
// row directly after the connect4 one.
TEST(FirewallFilters, SeveralDnsServersOfBothFamilies) {
  auto p = plainPlan();
  p.dns = {*parseIP("10.64.0.1"), *parseIP("fd00::53"), *parseIP("10.64.0.2")};
  auto r = rows(p);
  // Guards the indexing of r[4] and r[5] below.
  ASSERT_GE(r.size(), 6u);
  EXPECT_EQ(r[4], "connect4 14 permit if=0x6008000000000 proto=17 proto=6 rport=53 to=10.64.0.1 to=10.64.0.2");
  EXPECT_EQ(r[5], "connect6 14 permit if=0x6008000000000 proto=17 proto=6 rport=53 to=fd00::53");
  // Exactly one row more than the plain plan: the connect6 resolver row.
  EXPECT_EQ(r.size(), kPlainHead.size() + kTail.size() + 1);
}

TEST(FirewallFilters, NoDnsServersAndNoListenPort) {
  auto p = plainPlan();
  p.dns.clear();
  p.listenPort = 0;
  auto r = rows(p);
  auto want = cat({kPlainHead, kTail});
  want.erase(want.begin() + 4);  // no resolver is permitted at all
  // After the erase, the two hard permits move from indices 5 and 6 to 4 and 5; with listenPort 0
  // they carry no lport condition.
  want[4] = "connect4 13 permit hard proto=17 to=198.51.100.7 rport=51820 app=8B";
  want[5] = "accept4 13 permit hard proto=17 to=198.51.100.7 rport=51820 app=8B";
  EXPECT_EQ(r, want);
}

// What one packet, connection or first datagram shows the engine.
struct traffic {
  // The layer the traffic is judged at; only filters of that layer take part.
  layer at;
  // Compared with the if= condition; the cases use kTarn, kUplink or 1 for loopback.
  uint64_t iface;
  uint8_t proto;
  std::string remote;
  uint16_t rport = 0;
  // Also carries the ICMP type for icmp= ranges.
  uint16_t lport = 50000;
  bool ours = false;  // sent by our own program
  // Answers any flags condition; the flag value itself is not checked.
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
      // The remote text must parse, because the result is dereferenced; every case in the table
      // gives an address.
      auto a = *parseIP(t.remote);
      if (a.v6 != c.addr.addr.v6) return false;
      for (int i = 0; i < c.addr.bits; i++) {
        // Bits count from the top of each byte, so i=9 is bit 6 of byte 1.
        int bit = 7 - i % 8;
        if (((a.b[i / 8] >> bit) & 1) != ((c.addr.addr.b[i / 8] >> bit) & 1)) return false;
      }
      return true;
    }
  }
  // Any field not handled above does not match.
  return false;
}

// Inside one sublayer: the matching filter of the highest weight decides.
std::optional<wfp::filter> decide(const std::vector<wfp::filter>& fs, const traffic& t) {
  // Keeps the highest-weight filter whose conditions hold. Because the comparison is strict, a tie
  // keeps the filter that filtersFor lists first.
  std::optional<wfp::filter> best;
  for (auto& f : fs) {
    if (f.at != t.at) continue;
    // A filter with no conditions leaves all true and matches everything of its layer, as the
    // weight-0 blocks do.
    bool all = true;
    // Conditions on one field are alternatives.
    for (auto& c : f.when) {
      bool any = false;
      for (auto& d : f.when)
        if (d.what == c.what && matches(d, t)) any = true;
      all = all && any;
    }
    // Strict >, so among equal weights the first match stays.
    if (all && (!best || f.weight > best->weight)) best = f;
  }
  return best;
}

TEST(FirewallFilters, WaysAroundTheTunnelAreClosed) {
  // A second interface LUID, different from kTarn, standing for the physical connection.
  constexpr uint64_t kUplink = 0x6000000000001;
  auto plain = plainPlan();
  auto lan = plainPlan();
  lan.localNet = true;
  auto port53 = plainPlan();
  port53.port = 53;
  // Each row holds a reference to one of the three plans above, which outlive the array. Traffic
  // fields go in declaration order: layer, iface, proto, remote, rport, lport, ours, loopback.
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
      {"the latency probe", plain, {layer::connect4, kUplink, 6, "198.51.100.7", 443, 50000, true}, true},
      {"another program to the server's 443", plain, {layer::connect4, kUplink, 6, "198.51.100.7", 443}, false},
      {"a server listening on port 53", port53, {layer::connect4, kUplink, 17, "198.51.100.7", 53, 40000, true}, true},
      {"loopback", plain, {layer::connect4, 1, 6, "127.0.0.1", 8080, 50000, false, true}, true},
      {"IPv6 loopback", plain, {layer::connect6, 1, 6, "::1", 8080, 50000, false, true}, true},
      {"DHCP", plain, {layer::connect4, kUplink, 17, "255.255.255.255", 67, 68}, true},
      {"a DHCP server's answer", plain, {layer::accept4, kUplink, 17, "192.168.1.1", 67, 68}, true},
      {"port 68 to a host's port 67", plain, {layer::connect4, kUplink, 17, "203.0.113.9", 67, 68}, false},
      {"DHCPv6 to the servers' group", plain, {layer::connect6, kUplink, 17, "ff02::1:2", 547, 546}, true},
      {"a DHCPv6 server's answer", plain, {layer::accept6, kUplink, 17, "fe80::1", 547, 546}, true},
      {"port 546 to a host's port 547", plain, {layer::connect6, kUplink, 17, "2001:db8::1", 547, 546}, false},
      {"port 546 from a host's port 547", plain, {layer::accept6, kUplink, 17, "2001:db8::1", 547, 546}, false},
      {"router solicitation", plain, {layer::connect6, kUplink, 58, "ff02::2", 0, 133}, true},
      {"an echo request over IPv6", plain, {layer::connect6, kUplink, 58, "2001:db8::1", 0, 128}, false},
      {"the printer with the LAN off", plain, {layer::connect4, kUplink, 6, "192.168.1.20", 631}, false},
      {"the printer with the LAN on", lan, {layer::connect4, kUplink, 6, "192.168.1.20", 631}, true},
      {"a link-local IPv6 neighbour with the LAN on", lan, {layer::connect6, kUplink, 6, "fe80::1", 445}, true},
      {"the internet with the LAN on", lan, {layer::connect4, kUplink, 6, "93.184.216.34", 443}, false},
      // Local names stay findable where the local network does, and only there.
      {"mDNS with the LAN on", lan, {layer::connect4, kUplink, 17, "224.0.0.251", 5353, 5353}, true},
      {"LLMNR over IPv6 with the LAN on", lan, {layer::connect6, kUplink, 17, "ff02::1:3", 5355}, true},
      {"mDNS with the LAN off", plain, {layer::connect4, kUplink, 17, "224.0.0.251", 5353, 5353}, false},
      {"LLMNR with the LAN off", plain, {layer::connect4, kUplink, 17, "224.0.0.252", 5355}, false},
  };
  for (auto& c : cases) {
    auto f = decide(wfp::filtersFor(c.plan, kApp), c.t);
    // ASSERT, not EXPECT, because f is dereferenced next; the condition-free weight-0 block on
    // each layer should always leave a match.
    ASSERT_TRUE(f) << c.what << ": no filter matched";
    EXPECT_EQ(f->permit, c.permitted) << c.what << ": decided by \"" << f->name << "\"";
  }
}

// A recording engine: every call becomes a line; FwpmFilterAdd0 also gives
// the filter back in describe()'s form, read from the engine's record. Like
// the real one it keeps the objects of a session that is not dynamic after it
// closes (a dynamic one's go with it), undoes an aborted transaction whole,
// refuses a key that stands already, takes filters only under the session's
// own objects, and enumerates filters by provider and layer.
struct recorder {
  // One line per engine call; the fixture's calls() folds runs of "filter" into a count.
  std::vector<std::string> calls;
  std::vector<std::string> added;  // describe() lines of the filters added
  std::string failFilter;          // FwpmFilterAdd0 refuses the filter of this name...
  int failAt = 0;                  // ...the failAt-th time it is asked (1 is the first)
  // Returned by fakeOpen instead of success, after the call is recorded and before any handle is
  // given.
  DWORD openResult = ERROR_SUCCESS;
  // Filter ids start at 100, which is why the tests expect "delete 100" onwards.
  UINT64 nextId = 100;
  // How many times the filter named failFilter has been asked for, compared with failAt.
  int seen = 0;
  // Each open hands out the next value as a handle; it is only compared, never dereferenced.
  uintptr_t nextHandle = 0x5eed;
  // A provider or sublayer key, the session handle that added it, and which of the two kinds it
  // is.
  struct object {
    GUID key;
    HANDLE owner;
    bool provider;
    bool committed;
  };
  std::vector<object> objects;
  // A filter in force; provider is the zero GUID when the filter had none, which keeps it out of
  // any enumeration by provider key.
  struct live {
    UINT64 id;
    GUID layer, provider, sublayer;
    HANDLE owner;
  };
  std::vector<live> filters;  // in force
  // Whether each handle's open asked for a dynamic session (flag bit 1). fakeClose drops a
  // handle's objects and filters only when this is set.
  std::map<HANDLE, bool> dynamicOf;
  // As at the open transaction's start.
  std::vector<object> objectsBefore;
  // A single snapshot: a second begin before commit or abort overwrites it.
  std::vector<live> filtersBefore;
  int enumsOpen = 0, blocksOut = 0;  // handles and memory the engine handed out
  std::vector<GUID> providers;  // every provider key asked for, in order
  // Returns the first object with the key, or nullptr. The pointer points into the vector, so
  // callers use it before anything is pushed.
  const object* find(const GUID& key) const {
    for (auto& o : objects)
      if (IsEqualGUID(o.key, key)) return &o;
    return nullptr;
  }
  // False for a null key, an unknown key, another handle's object, or the wrong kind; the fakes
  // use it to check that a sublayer or filter names objects this same session added.
  bool ownedBy(const GUID* key, HANDLE h, bool provider) const {
    auto* o = key ? find(*key) : nullptr;
    return o && o->owner == h && o->provider == provider;
  }
  // Removes every object and filter owned by h, as the engine does when a dynamic session closes.
  void drop(HANDLE h) {
    std::erase_if(objects, [&](const object& o) { return o.owner == h; });
    std::erase_if(filters, [&](const live& f) { return f.owner == h; });
  }
};
// The fakes are plain function pointers with no context argument, so they reach the recorder
// through this global; it must be set before the engine table is used.
recorder* rec = nullptr;

// Returned for a taken provider or sublayer key, and for the filter chosen to be refused.
constexpr DWORD kAlreadyExists = 0x80320009;  // FWP_E_ALREADY_EXISTS

// The documented keys, written out again here so a slip in either copy shows.
struct named {
  // name is the word describe() uses for the layer or field, so readBack spells rows the same way.
  const char* name;
  GUID key;
};
const named kLayers[] = {
    {"connect4", {0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}}},
    {"connect6", {0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}}},
    {"accept4", {0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}}},
    {"accept6", {0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}}},
};
const named kFields[] = {
    {"if", {0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}}},
    {"to", {0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}}},
    {"proto", {0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}}},
    {"lport", {0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}}},
    {"rport", {0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}}},
    {"app", {0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}}},
    {"flags", {0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}}},
};
// A linear search; an unknown key yields "?", which then fails any comparison with describe()
// output.
std::string nameOf(const GUID& g, const named* table, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (IsEqualGUID(g, table[i].key)) return table[i].name;
  return "?";
}

// Takes the most significant byte first: 0xC6336407 gives 198, 51, 100, 7, that is 198.51.100.7.
std::string v4text(UINT32 host) {
  ipAddr a;
  for (int i = 0; i < 4; i++) a.b[i] = UINT8(host >> (24 - 8 * i));
  return a.text();
}

// The engine's record back in describe()'s words.
std::string readBack(const FWPM_FILTER0& f) {
  // An unknown layer reads as "?", so a wrong layer key shows in the comparison.
  std::string s = nameOf(f.layerKey, kLayers, std::size(kLayers));
  // A weight of any type other than FWP_UINT8 prints -1 and cannot equal a describe() row.
  s += " " + std::to_string(f.weight.type == FWP_UINT8 ? int(f.weight.uint8) : -1);
  // A hard permit shows as describe() shows it; every block must be hard.
  const bool hard = f.flags & 8;
  // A block without the hard flag prints " block soft", which no describe() row contains; an
  // action that is neither permit nor block prints " ?".
  s += f.action.type == FWP_ACTION_PERMIT ? (hard ? " permit hard" : " permit")
       : f.action.type == FWP_ACTION_BLOCK ? (hard ? " block" : " block soft")
                                           : " ?";
  // Conditions print in the engine record's order, so that order must match describe()'s.
  for (UINT32 i = 0; i < f.numFilterConditions; i++) {
    auto& c = f.filterCondition[i];
    auto& v = c.conditionValue;
    std::string field = nameOf(c.fieldKey, kFields, std::size(kFields));
    char buf[64];
    // Printed in hex, as describe() writes it: if=0x6008000000000.
    if (field == "if" && v.type == FWP_UINT64) {
      std::snprintf(buf, sizeof buf, " if=0x%llx", static_cast<unsigned long long>(*v.uint64));
      s += buf;
    } else if (field == "to" && v.type == FWP_UINT32) {
      s += " to=" + v4text(v.uint32);
    } else if (field == "to" && v.type == FWP_V4_ADDR_MASK) {
      int bits = 0;
      for (UINT32 m = v.v4AddrMask->mask; m & 0x80000000u; m <<= 1) bits++;
      s += " to=" + v4text(v.v4AddrMask->addr) + "/" + std::to_string(bits);
    } else if (field == "to" && (v.type == FWP_BYTE_ARRAY16_TYPE || v.type == FWP_V6_ADDR_MASK)) {
      ipAddr a;
      a.v6 = true;
      std::memcpy(a.b.data(), v.type == FWP_BYTE_ARRAY16_TYPE ? v.byteArray16->byteArray16 : v.v6AddrMask->addr, 16);
      s += " to=" + a.text();
      if (v.type == FWP_V6_ADDR_MASK) s += "/" + std::to_string(v.v6AddrMask->prefixLength);
    } else if (field == "proto" && v.type == FWP_UINT8) {
      s += " proto=" + std::to_string(v.uint8);
    } else if ((field == "lport" || field == "rport") && v.type == FWP_UINT16 && c.matchType == FWP_MATCH_EQUAL) {
      s += " " + field + "=" + std::to_string(v.uint16);
    } else if (field == "lport" && v.type == FWP_RANGE_TYPE && c.matchType == FWP_MATCH_RANGE) {
      s += " icmp=" + std::to_string(v.rangeValue->valueLow.uint16) + "-" + std::to_string(v.rangeValue->valueHigh.uint16);
    } else if (field == "app" && v.type == FWP_BYTE_BLOB_TYPE) {
      // Only the blob's size is shown, for example app=8B.
      s += " app=" + std::to_string(v.byteBlob->size) + "B";
    } else if (field == "flags" && v.type == FWP_UINT32 && c.matchType == FWP_MATCH_FLAGS_ALL_SET) {
      s += " flags&" + std::to_string(v.uint32);
    } else {
      // Anything unrecognised prints field, value type and match type after "?", so it can never
      // equal a describe() row.
      s += " ?" + field + "/" + std::to_string(int(v.type)) + "/" + std::to_string(int(c.matchType));
    }
  }
  return s;
}

UINT8 gAppBytes[] = {'\\', 0, 'd', 0, 'e', 0, 'v', 0};
// Has static storage so fakeFree can tell it apart by address and leave it alone.
FWP_BYTE_BLOB gAppBlob = {sizeof gAppBytes, gAppBytes};

// Records whether a path was given; every lookup returns the same static blob.
DWORD WINAPI fakeAppId(const wchar_t* file, FWP_BYTE_BLOB** out) {
  rec->calls.push_back("appId " + std::string(file && *file ? "path" : "none"));
  *out = &gAppBlob;
  return ERROR_SUCCESS;
}
// Told apart by address: the app-id blob is only recorded, while enumeration pages came from
// calloc and are freed, bringing blocksOut back down so a test can check none are left.
void WINAPI fakeFree(void** p) {
  if (*p == &gAppBlob) {
    rec->calls.push_back("free appId");
  } else {
    std::free(*p);  // an enumeration's page
    rec->blocksOut--;
  }
  *p = nullptr;
}
// The call is recorded before openResult is checked, so a refused open still shows as a line; the
// tests expect authn=10 and dynamic=0.
DWORD WINAPI fakeOpen(const wchar_t*, UINT32 authn, SEC_WINNT_AUTH_IDENTITY_W*, const FWPM_SESSION0* s, HANDLE* h) {
  rec->calls.push_back("open authn=" + std::to_string(authn) + " dynamic=" + std::to_string(s && (s->flags & 1)));
  if (rec->openResult != ERROR_SUCCESS) return rec->openResult;
  *h = reinterpret_cast<HANDLE>(rec->nextHandle++);
  rec->dynamicOf[*h] = s && (s->flags & 1);
  return ERROR_SUCCESS;
}
// Only a dynamic session's objects and filters go; a non-dynamic session's stay in force after
// close. An unknown handle reads as not dynamic.
DWORD WINAPI fakeClose(HANDLE h) {
  rec->calls.push_back("close");
  if (rec->dynamicOf[h]) rec->drop(h);
  return ERROR_SUCCESS;
}
// Snapshots the objects and filters of every handle, so that abort can restore them whole.
DWORD WINAPI fakeBegin(HANDLE, UINT32) {
  rec->calls.push_back("begin");
  rec->objectsBefore = rec->objects;
  rec->filtersBefore = rec->filters;
  return ERROR_SUCCESS;
}
// Marks only the objects this handle added.
DWORD WINAPI fakeCommit(HANDLE h) {
  rec->calls.push_back("commit");
  for (auto& o : rec->objects)
    if (o.owner == h) o.committed = true;
  return ERROR_SUCCESS;
}
// Restores the snapshot for all handles, undoing every provider, sublayer, filter and delete since
// begin.
DWORD WINAPI fakeAbort(HANDLE) {
  rec->calls.push_back("abort");
  rec->objects = rec->objectsBefore;
  rec->filters = rec->filtersBefore;
  return ERROR_SUCCESS;
}
// Every key asked for is recorded, taken or not. A nonzero flags value is marked " persistent?" in
// the call line.
DWORD WINAPI fakeProvider(HANDLE h, const FWPM_PROVIDER0* p, PSECURITY_DESCRIPTOR) {
  rec->providers.push_back(p->providerKey);
  if (rec->find(p->providerKey)) {
    rec->calls.push_back("provider taken");
    return kAlreadyExists;
  }
  rec->calls.push_back(std::string("provider") + (p->flags == 0 ? "" : " persistent?"));
  rec->objects.push_back({p->providerKey, h, true, false});
  return ERROR_SUCCESS;
}
DWORD WINAPI fakeSublayer(HANDLE h, const FWPM_SUBLAYER0* s, PSECURITY_DESCRIPTOR) {
  if (rec->find(s->subLayerKey)) {
    rec->calls.push_back("sublayer taken");
    return kAlreadyExists;
  }
  // The line shows " ours" only when the sublayer's provider was added by this same handle.
  bool ours = rec->ownedBy(s->providerKey, h, true);
  rec->calls.push_back(std::string("sublayer") + (ours ? " ours" : " ?") + " weight=" + std::to_string(s->weight));
  rec->objects.push_back({s->subLayerKey, h, false, false});
  return ERROR_SUCCESS;
}
DWORD WINAPI fakeFilterAdd(HANDLE h, const FWPM_FILTER0* f, PSECURITY_DESCRIPTOR, UINT64* id) {
  // A filter without a display name gets an empty name, which never equals failFilter.
  std::string name = win::narrow(f->displayData.name ? f->displayData.name : L"");
  rec->calls.push_back("filter");
  bool ours = rec->ownedBy(&f->subLayerKey, h, false) && rec->ownedBy(f->providerKey, h, true);
  // The filter is still added; only the recorded line carries the note, so any expected-call
  // comparison fails.
  if (!ours || (f->flags & ~UINT32(8))) rec->calls.back() += " wrong sublayer or flags";
  // The refusal comes after the "filter" line is recorded and before the filter is added. With
  // failAt 2, the first request of that name passes and the second is refused.
  if (name == rec->failFilter && ++rec->seen == rec->failAt) return kAlreadyExists;
  rec->added.push_back(readBack(*f));
  *id = rec->nextId++;
  // The owner is recorded so that closing a dynamic session removes the filter; the zero GUID
  // stands for no provider.
  rec->filters.push_back({*id, f->layerKey, f->providerKey ? *f->providerKey : GUID{}, f->subLayerKey, h});
  return ERROR_SUCCESS;
}
constexpr DWORD kFilterNotFound = 0x80320003, kProviderNotFound = 0x80320005, kSublayerNotFound = 0x80320007,
                kInUse = 0x8032000A;
// Reports not-found when no filter has the id.
DWORD WINAPI fakeDelete(HANDLE, UINT64 id) {
  rec->calls.push_back("delete " + std::to_string(id));
  auto n = std::erase_if(rec->filters, [&](const recorder::live& f) { return f.id == id; });
  return n ? ERROR_SUCCESS : kFilterNotFound;
}
// One enumeration: the ids that matched, handed out in pages.
struct enumState {
  // Taken when the enumeration is created, so deleting filters while paging through it does not
  // change what it hands out.
  std::vector<UINT64> ids;
  size_t at = 0;
};
// Matches on layer and, when a provider key is given, on provider as well; without one, every
// provider's filters match.
DWORD WINAPI fakeEnumCreate(HANDLE, const FWPM_FILTER_ENUM_TEMPLATE0* t, HANDLE* out) {
  std::string line = "enum " + nameOf(t->layerKey, kLayers, std::size(kLayers));
  if (!t->providerKey) line += " of every provider";
  rec->calls.push_back(line);
  auto* e = new enumState;
  for (auto& f : rec->filters)
    if (IsEqualGUID(f.layer, t->layerKey) && (!t->providerKey || IsEqualGUID(f.provider, *t->providerKey)))
      e->ids.push_back(f.id);
  rec->enumsOpen++;
  *out = e;
  return ERROR_SUCCESS;
}
DWORD WINAPI fakeEnum(HANDLE, HANDLE en, UINT32 want, FWPM_FILTER0*** entries, UINT32* got) {
  auto* e = static_cast<enumState*>(en);
  // Gives at most want per page: 10 remaining with want 8 gives 8, then 2, then 0.
  UINT32 n = UINT32(std::min<size_t>(want, e->ids.size() - e->at));
  *got = n;
  *entries = nullptr;
  // An empty page hands out no block, so nothing needs to be freed.
  if (n == 0) return ERROR_SUCCESS;
  // One block, as the engine gives it: the pointers, then the records.
  auto* block = static_cast<char*>(std::calloc(1, n * (sizeof(FWPM_FILTER0*) + sizeof(FWPM_FILTER0))));
  auto** ptrs = reinterpret_cast<FWPM_FILTER0**>(block);
  auto* recs = reinterpret_cast<FWPM_FILTER0*>(block + n * sizeof(FWPM_FILTER0*));
  for (UINT32 i = 0; i < n; i++) {
    recs[i].filterId = e->ids[e->at++];
    ptrs[i] = &recs[i];
  }
  rec->blocksOut++;
  *entries = ptrs;
  return ERROR_SUCCESS;
}
DWORD WINAPI fakeEnumDestroy(HANDLE, HANDLE en) {
  // Each create must be paired with a destroy for enumsOpen to return to 0.
  delete static_cast<enumState*>(en);
  rec->enumsOpen--;
  return ERROR_SUCCESS;
}
// Refused while any filter in force names the sublayer, so a lower must delete the filters first,
// then the sublayer, then the provider.
DWORD WINAPI fakeSublayerDelete(HANDLE, const GUID* key) {
  auto* o = rec->find(*key);
  if (!o) return rec->calls.push_back("sublayer delete: none"), kSublayerNotFound;
  for (auto& f : rec->filters)
    if (IsEqualGUID(f.sublayer, *key)) return rec->calls.push_back("sublayer delete: in use"), kInUse;
  rec->calls.push_back("sublayer delete");
  std::erase_if(rec->objects, [&](const recorder::object& x) { return IsEqualGUID(x.key, *key); });
  return ERROR_SUCCESS;
}
DWORD WINAPI fakeProviderDelete(HANDLE, const GUID* key) {
  auto* o = rec->find(*key);
  // Like the sublayer delete, refused while a filter in force names the provider.
  if (!o) return rec->calls.push_back("provider delete: none"), kProviderNotFound;
  for (auto& f : rec->filters)
    if (IsEqualGUID(f.provider, *key)) return rec->calls.push_back("provider delete: in use"), kInUse;
  rec->calls.push_back("provider delete");
  std::erase_if(rec->objects, [&](const recorder::object& x) { return IsEqualGUID(x.key, *key); });
  return ERROR_SUCCESS;
}

// Wires each fake into the table that wfp::session calls through.
win::fwpuclntFns recordingEngine() {
  win::fwpuclntFns t;
  t.FwpmEngineOpen0 = fakeOpen;
  t.FwpmEngineClose0 = fakeClose;
  t.FwpmTransactionBegin0 = fakeBegin;
  t.FwpmTransactionCommit0 = fakeCommit;
  t.FwpmTransactionAbort0 = fakeAbort;
  t.FwpmProviderAdd0 = fakeProvider;
  t.FwpmSubLayerAdd0 = fakeSublayer;
  t.FwpmFilterAdd0 = fakeFilterAdd;
  t.FwpmFilterDeleteById0 = fakeDelete;
  t.FwpmGetAppIdFromFileName0 = fakeAppId;
  t.FwpmFreeMemory0 = fakeFree;
  t.FwpmFilterCreateEnumHandle0 = fakeEnumCreate;
  t.FwpmFilterEnum0 = fakeEnum;
  t.FwpmFilterDestroyEnumHandle0 = fakeEnumDestroy;
  t.FwpmSubLayerDeleteByKey0 = fakeSublayerDelete;
  t.FwpmProviderDeleteByKey0 = fakeProviderDelete;
  return t;
}

class FirewallSession : public ::testing::Test {
 protected:
  // Points the fakes at this test's recorder; TearDown clears it again.
  void SetUp() override { rec = &r; }
  void TearDown() override { rec = nullptr; }
  // The calls after the first n, with every run of "filter" lines counted.
  std::vector<std::string> calls(size_t from = 0) {
    std::vector<std::string> out;
    for (size_t i = from; i < r.calls.size(); i++) {
      // A "filter" line extends a preceding "filter xN" to N+1, reading N from the text after
      // "filter x". Three filter lines in a row become "filter x3"; two runs with another line
      // between them stay separate.
      if (r.calls[i] == "filter" && !out.empty() && out.back().rfind("filter x", 0) == 0) {
        out.back() = "filter x" + std::to_string(std::stoi(out.back().substr(8)) + 1);
      } else {
        out.push_back(r.calls[i] == "filter" ? "filter x1" : r.calls[i]);
      }
    }
    return out;
  }
  // Declared before engine, though the fakes reach r only through rec once SetUp has run.
  recorder r;
  win::fwpuclntFns engine = recordingEngine();
};

// What a fresh session does before it adds anything: whatever stands under
// our keys goes, in the same transaction.
const std::vector<std::string> kClear = {"enum connect4", "enum connect6", "enum accept4", "enum accept6"};

TEST_F(FirewallSession, RaiseAddsTheWholeSetInOneTransactionAndLowerRemovesIt) {
  auto plan = plainPlan();
  plan.localNet = true;
  // Adds an IPv6 resolver, so the set also gets a connect6 resolver row.
  plan.dns.push_back(*parseIP("fd00::53"));
  wfp::session s(engine);
  Error e = s.raise(plan);
  ASSERT_FALSE(e) << e.msg;
  // Uses the same bytes fakeAppId hands out, so want is exactly what the session should add.
  auto want = wfp::filtersFor(plan, std::vector<uint8_t>(std::begin(gAppBytes), std::end(gAppBytes)));
  // The app id is looked up and freed before the engine opens. A fresh session then clears all
  // four layers and finds no sublayer or provider to delete before it adds its own, all inside one
  // transaction.
  EXPECT_EQ(calls(), cat({{"appId path", "free appId", "open authn=10 dynamic=0", "begin"}, kClear,
                          {"sublayer delete: none", "provider delete: none", "provider", "sublayer ours weight=65535",
                           "filter x" + std::to_string(want.size()), "commit"}}));
  // What the engine was handed, read back from its own records.
  std::vector<std::string> described;
  for (auto& f : want) described.push_back(wfp::describe(f));
  EXPECT_EQ(r.added, described);
  EXPECT_TRUE(s.up());

  size_t mark = r.calls.size();
  s.lower();
  // Every filter of the set, found layer by layer, then the sublayer and provider.
  auto c = calls(mark);
  // begin, four enumerations, one delete per filter, then sublayer delete, provider delete, commit
  // and close.
  ASSERT_EQ(c.size(), 1 + kClear.size() + want.size() + 4);
  std::vector<std::string> deletes(c.begin() + 1 + kClear.size(), c.begin() + 1 + kClear.size() + want.size());
  // Sorted because the deletes follow the enumeration layer by layer, not the order the filters
  // were added; both sides sort as strings, so they compare equal.
  std::sort(deletes.begin(), deletes.end());
  std::vector<std::string> all;
  // A fresh recorder numbers the filters from 100 in the order they were added.
  for (size_t i = 0; i < want.size(); i++) all.push_back("delete " + std::to_string(100 + i));
  std::sort(all.begin(), all.end());
  EXPECT_EQ(deletes, all);
  EXPECT_EQ(std::vector<std::string>(c.begin(), c.begin() + 1 + kClear.size()), cat({{"begin"}, kClear}));
  EXPECT_EQ(std::vector<std::string>(c.end() - 4, c.end()),
            (std::vector<std::string>{"sublayer delete", "provider delete", "commit", "close"}));
  EXPECT_TRUE(r.filters.empty());
  EXPECT_TRUE(r.objects.empty());
  EXPECT_FALSE(s.up());
  EXPECT_EQ(r.enumsOpen, 0);
  EXPECT_EQ(r.blocksOut, 0);
}

// A second raise while up reuses the open session: no new open and no clearing enumerations, only
// deletes of the known ids and the new filters.
TEST_F(FirewallSession, ARaiseWhileUpReplacesTheSetInTheSameSession) {
  wfp::session s(engine);
  ASSERT_FALSE(s.raise(plainPlan()));
  size_t n = r.added.size(), mark = r.calls.size();
  auto other = plainPlan();
  other.dns = {*parseIP("10.64.0.2")};
  // Cleared so that r.added.size() counts only the second set.
  r.added.clear();
  ASSERT_FALSE(s.raise(other));
  std::vector<std::string> want = {"appId path", "free appId", "begin"};
  for (size_t i = 0; i < n; i++) want.push_back("delete " + std::to_string(100 + i));
  want.push_back("filter x" + std::to_string(r.added.size()));
  want.push_back("commit");
  EXPECT_EQ(calls(mark), want);
  // Index 4 is the resolver row, now naming the second plan's resolver.
  EXPECT_EQ(r.added[4], "connect4 14 permit if=0x6008000000000 proto=17 proto=6 rport=53 to=10.64.0.2");
  // The next replace removes the second set, not the first again.
  mark = r.calls.size();
  ASSERT_FALSE(s.raise(plainPlan()));
  // mark+3 skips appId, free appId and begin; the second set's ids started at 100+n, and that is
  // the first one deleted.
  EXPECT_EQ(r.calls[mark + 3], "delete " + std::to_string(100 + n));
}

// A service that ended without lowering (killed, crashed): its set stays in
// force, the computer blocked, until a later process lowers it or raises its own.
TEST_F(FirewallSession, ASetLeftByAnEndedProcessStaysUntilTheNextLowerOrRaise) {
  // A filter of someone else's in the same layers, which must stay.
  const GUID theirs = {0x1234, 0, 0, {1}};
  // A filter under another provider and sublayer, id 7, on connect4; enumerations by our provider
  // key pass over it.
  r.filters.push_back({7, kLayers[0].key, theirs, theirs, nullptr});
  size_t set;
  {
    auto killed = std::make_unique<wfp::session>(engine);
    ASSERT_FALSE(killed->raise(plainPlan()));
    set = r.added.size();
    // The session is leaked, so neither lower nor close runs. Its session was not dynamic, so its
    // objects and filters stay in force.
    killed.release();  // ends as a killed process does: nothing runs
  }
  ASSERT_EQ(r.filters.size(), set + 1);

  // The next service's raise: the leftovers go, its own set comes, in one transaction.
  auto next = std::make_unique<wfp::session>(engine);
  size_t mark = r.calls.size();
  ASSERT_FALSE(next->raise(plainPlan()));
  auto c = calls(mark);
  // The first eight lines are appId, free appId, open, begin and the four enumerations; the
  // leftover deletes follow.
  ASSERT_GE(c.size(), 8 + set);
  EXPECT_EQ(c[2], "open authn=10 dynamic=0");
  // The plain set has 24 filters with ids 100 to 123, so each leftover delete starts with "delete
  // 1".
  EXPECT_EQ(std::count_if(c.begin() + 8, c.begin() + 8 + set, [](auto& l) { return l.rfind("delete 1", 0) == 0; }),
            std::ptrdiff_t(set));
  // The leftover sublayer and provider still stand, so their deletes succeed before the new ones
  // are added.
  EXPECT_EQ(std::vector<std::string>(c.begin() + 8 + set, c.end()),
            (std::vector<std::string>{"sublayer delete", "provider delete", "provider", "sublayer ours weight=65535",
                                      "filter x" + std::to_string(set), "commit"}));
  EXPECT_EQ(r.filters.size(), set + 1);

  // Killed too; then a lower by a process that raised nothing (the clean-up
  // start) takes it down, and leaves the other provider's filter.
  next.release();
  // A session that never raised: its lower still opens, enumerates by our provider key and removes
  // the leftovers.
  wfp::session cleaner(engine);
  cleaner.lower();
  ASSERT_EQ(r.filters.size(), 1u);
  EXPECT_EQ(r.filters[0].id, 7u);
  EXPECT_TRUE(r.objects.empty());
  EXPECT_EQ(r.enumsOpen, 0);
  EXPECT_EQ(r.blocksOut, 0);
}

TEST_F(FirewallSession, ARefusedFilterIsNamedAndNothingStays) {
  r.failFilter = "DNS elsewhere";
  // The set holds two filters named "DNS elsewhere"; the first is accepted and the second refused.
  r.failAt = 2;  // its IPv6 half
  wfp::session s(engine);
  Error e = s.raise(plainPlan());
  // The error names the filter, its layer and the engine's code.
  EXPECT_EQ(e.msg, "the filter \u201cDNS elsewhere\u201d (connect6): error 0x80320009") << e.msg;
  auto c = calls();
  ASSERT_GE(c.size(), 3u);
  EXPECT_EQ(c[c.size() - 2], "abort");
  EXPECT_EQ(c.back(), "close");
  EXPECT_FALSE(s.up());
  // Abort restored the state from begin, and the non-dynamic session's close leaves nothing behind
  // because nothing was committed.
  EXPECT_TRUE(r.filters.empty());
  EXPECT_TRUE(r.objects.empty());

  // Refused while a set is up: the earlier set stays in force, the session open.
  r = recorder{};
  ASSERT_FALSE(s.raise(plainPlan()));
  r.failFilter = "the Tarn adapter";
  // The first "the Tarn adapter" filter is refused, the connect4 one, after the old set's deletes
  // in the same transaction; the abort brings the old set back.
  r.failAt = 1;
  e = s.raise(plainPlan());
  EXPECT_EQ(e.msg, "the filter \u201cthe Tarn adapter\u201d (connect4): error 0x80320009") << e.msg;
  EXPECT_EQ(r.calls.back(), "abort");
  EXPECT_TRUE(s.up());
}

TEST_F(FirewallSession, AnEngineThatWillNotOpenIsReported) {
  // The open fails before any handle is given, so the session has nothing to close.
  r.openResult = ERROR_ACCESS_DENIED;
  wfp::session s(engine);
  Error e = s.raise(plainPlan());
  EXPECT_EQ(e.msg, "the filtering engine: " + win::errorText(ERROR_ACCESS_DENIED));
  // Nothing is attempted after the failed open.
  EXPECT_EQ(calls().back(), "open authn=10 dynamic=0");
  EXPECT_FALSE(s.up());
}

// Wine's fwpuclnt answers FwpmEngineOpen0 with an error and leaves
// transactions, providers and program ids as stubs that raise an exception:
// the system's table calls those absent, so the seam reports it instead of
// crashing; and Wine's own FwpmEngineOpen0, called as a raise calls it, is
// reported with its error and nothing further is attempted.
TEST(FirewallOnThisSystem, WhatWineAnswers) {
  // The table loaded from the system's own fwpuclnt, with a missing message for functions it
  // treats as absent.
  const auto& sys = win::fwpuclnt();
  HMODULE nt = GetModuleHandleW(L"ntdll.dll");
  if (!nt || !GetProcAddress(nt, "wine_get_version")) GTEST_SKIP() << "not Wine: the real engine needs the service";
  // Names the first function the table found absent.
  EXPECT_EQ(sys.missing, "FwpmTransactionBegin0 isn\u2019t available on this system");
  auto net = makeTunnelNet();
  Error e = net->raiseFirewall(plainPlan());
  EXPECT_EQ(e.msg, "FwpmTransactionBegin0 isn\u2019t available on this system");
  // A lower after a refused raise must not fail either.
  net->lowerFirewall();

  ASSERT_TRUE(sys.FwpmEngineOpen0);
  recorder r;
  rec = &r;
  win::fwpuclntFns mixed = recordingEngine();
  // Only the open is the system's; everything else records, so any call after a failed open would
  // show up in r.calls.
  mixed.FwpmEngineOpen0 = sys.FwpmEngineOpen0;
  {
    // Scoped so the session is destroyed while rec still points at r.
    wfp::session s(mixed);
    e = s.raise(plainPlan());
    const std::string head = "the filtering engine: ";
    EXPECT_EQ(e.msg.rfind(head, 0), 0u) << e.msg;
    EXPECT_GT(e.msg.size(), head.size()) << "the cause is missing";
    EXPECT_FALSE(s.up());
  }
  rec = nullptr;
  // Only the app-id lookup and its free appear, since the open went to the system and the raise
  // stopped there.
  EXPECT_EQ(r.calls, (std::vector<std::string>{"appId path", "free appId"}));
}

}  // namespace
}  // namespace heron
