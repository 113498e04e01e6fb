// The tunnel's adapter, address and DNS steps against a recording IP Helper
// and adapter library: the system's own lack the writes under Wine, and no
// test may touch a real machine's interfaces.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/ipaddr.h"
#include "platform/tunnelnet.h"
#include "platform/windows/sysdll.h"
#include "platform/windows/wide.h"
#include "platform/windows/wintun.h"

namespace heron {
namespace {

constexpr uint64_t kOurs = 0x0a, kOtherVpn = 0x0b, kUplink = 0x0c, kUnreadable = 0x0d;

// One family's IP interface on an adapter: absent (reads answer `absentAs`)
// for the first `absentReads` reads, then there with `row`.
struct ipIf {
  int absentReads = 0;
  DWORD absentAs = ERROR_NOT_FOUND;
  MIB_IPINTERFACE_ROW row{};
};
constexpr int kNever = 1 << 30;

// The interfaces, their addresses and every write, as plain text lines.
struct ipState {
  std::map<uint64_t, IF_OPER_STATUS> oper;
  std::vector<MIB_UNICASTIPADDRESS_ROW> rows;
  std::vector<MIB_IPFORWARD_ROW2> routes;
  std::vector<std::string> calls;
  int dnsTold = 0;
  DWORD dnsAnswer = NO_ERROR;
  std::map<std::pair<uint64_t, ADDRESS_FAMILY>, ipIf> ifs;
  std::vector<MIB_IPINTERFACE_ROW> ifWrites;
  ULONGLONG clock = 0;  // milliseconds; only sleeping moves it
  int adaptersOpen = 0;
} st;

// An interface as the system reports a fresh one: duplicate address
// detection, router discovery and DHCPv6 on, Wintun's MTU, an automatic
// metric, and for IPv4 a site prefix length the write refuses.
MIB_IPINTERFACE_ROW freshIf(uint64_t luid, ADDRESS_FAMILY family) {
  MIB_IPINTERFACE_ROW r{};
  r.Family = family;
  r.InterfaceLuid.Value = luid;
  r.DadTransmits = family == AF_INET6 ? 1 : 3;
  r.RouterDiscoveryBehavior = family == AF_INET6 ? RouterDiscoveryEnabled : RouterDiscoveryDhcp;
  r.ManagedAddressConfigurationSupported = TRUE;
  r.OtherStatefulConfigurationSupported = TRUE;
  r.UseAutomaticMetric = TRUE;
  r.Metric = 35;
  r.NlMtu = 0xFFFF;
  r.SitePrefixLength = family == AF_INET ? 24 : 64;
  return r;
}

ipAddr addrOf(const SOCKADDR_INET& s) {
  ipAddr a;
  a.v6 = s.si_family == AF_INET6;
  std::memcpy(a.b.data(), a.v6 ? static_cast<const void*>(&s.Ipv6.sin6_addr) : &s.Ipv4.sin_addr, a.v6 ? 16 : 4);
  return a;
}

std::string line(const char* what, const MIB_UNICASTIPADDRESS_ROW* r) {
  return std::string(what) + " " + std::to_string(r->InterfaceLuid.Value) + " " + addrOf(r->Address).text();
}

MIB_UNICASTIPADDRESS_ROW rowFor(uint64_t luid, const char* addr) {
  MIB_UNICASTIPADDRESS_ROW r{};
  r.InterfaceLuid.Value = luid;
  ipAddr a = *parseIP(addr);
  r.Address.si_family = AF_INET;
  std::memcpy(&r.Address.Ipv4.sin_addr, a.b.data(), 4);
  r.OnLinkPrefixLength = 32;
  return r;
}

win::iphlpapiFns recordingIpHelper() {
  win::iphlpapiFns f;
  f.GetUnicastIpAddressTable = [](ADDRESS_FAMILY family, PMIB_UNICASTIPADDRESS_TABLE* out) -> NETIO_STATUS {
    auto* t = static_cast<MIB_UNICASTIPADDRESS_TABLE*>(
        std::calloc(1, sizeof(MIB_UNICASTIPADDRESS_TABLE) + st.rows.size() * sizeof(MIB_UNICASTIPADDRESS_ROW)));
    for (auto& r : st.rows)
      if (family == AF_UNSPEC || r.Address.si_family == family) t->Table[t->NumEntries++] = r;
    *out = t;
    return NO_ERROR;
  };
  f.GetIpForwardTable2 = [](ADDRESS_FAMILY family, PMIB_IPFORWARD_TABLE2* out) -> NETIO_STATUS {
    auto* t = static_cast<MIB_IPFORWARD_TABLE2*>(
        std::calloc(1, sizeof(MIB_IPFORWARD_TABLE2) + st.routes.size() * sizeof(MIB_IPFORWARD_ROW2)));
    for (auto& r : st.routes)
      if (family == AF_UNSPEC || r.DestinationPrefix.Prefix.si_family == family) t->Table[t->NumEntries++] = r;
    *out = t;
    return NO_ERROR;
  };
  f.FreeMibTable = [](PVOID p) { std::free(p); };
  f.GetIfEntry2 = [](PMIB_IF_ROW2 row) -> NETIO_STATUS {
    auto it = st.oper.find(row->InterfaceLuid.Value);
    if (it == st.oper.end()) return ERROR_FILE_NOT_FOUND;
    row->OperStatus = it->second;
    return NO_ERROR;
  };
  f.InitializeUnicastIpAddressEntry = [](PMIB_UNICASTIPADDRESS_ROW r) { *r = MIB_UNICASTIPADDRESS_ROW{}; };
  // As the system does: one address belongs to one interface at a time.
  f.CreateUnicastIpAddressEntry = [](const MIB_UNICASTIPADDRESS_ROW* r) -> NETIO_STATUS {
    st.calls.push_back(line("create", r));
    for (auto& have : st.rows)
      if (addrOf(have.Address) == addrOf(r->Address)) return ERROR_OBJECT_ALREADY_EXISTS;
    st.rows.push_back(*r);
    return NO_ERROR;
  };
  f.DeleteUnicastIpAddressEntry = [](const MIB_UNICASTIPADDRESS_ROW* r) -> NETIO_STATUS {
    st.calls.push_back(line("delete", r));
    std::erase_if(st.rows, [&](auto& have) {
      return have.InterfaceLuid.Value == r->InterfaceLuid.Value && addrOf(have.Address) == addrOf(r->Address);
    });
    return NO_ERROR;
  };
  f.InitializeIpInterfaceEntry = [](PMIB_IPINTERFACE_ROW r) { *r = MIB_IPINTERFACE_ROW{}; };
  f.GetIpInterfaceEntry = [](PMIB_IPINTERFACE_ROW r) -> NETIO_STATUS {
    auto it = st.ifs.find({r->InterfaceLuid.Value, r->Family});
    if (it == st.ifs.end()) return ERROR_NOT_FOUND;
    if (it->second.absentReads > 0) {
      it->second.absentReads--;
      return it->second.absentAs;
    }
    *r = it->second.row;
    return NO_ERROR;
  };
  f.SetIpInterfaceEntry = [](PMIB_IPINTERFACE_ROW r) -> NETIO_STATUS {
    auto it = st.ifs.find({r->InterfaceLuid.Value, r->Family});
    if (it == st.ifs.end() || it->second.absentReads > 0) return ERROR_NOT_FOUND;
    if (r->Family == AF_INET && r->SitePrefixLength != 0) return ERROR_INVALID_PARAMETER;
    st.ifWrites.push_back(*r);
    it->second.row = *r;
    return NO_ERROR;
  };
  f.ConvertInterfaceLuidToGuid = [](const NET_LUID*, GUID* g) -> NETIO_STATUS {
    *g = {0x5e1f0c3a, 0x77d2, 0x4c51, {0x8b, 0x0e, 0x61, 0x2a, 0x9c, 0x44, 0xd0, 0x13}};
    return NO_ERROR;
  };
  return f;
}

DWORD recordDnsTold() {
  st.dnsTold++;
  return st.dnsAnswer;
}

// The adapter library: every adapter it makes is kOurs.
wintun::api standInWintun() {
  wintun::api w;
  w.createAdapter = [](LPCWSTR, LPCWSTR, const GUID*) -> wintun::adapterHandle {
    st.adaptersOpen++;
    return &st;
  };
  w.closeAdapter = [](wintun::adapterHandle) { st.adaptersOpen--; };
  w.getAdapterLuid = [](wintun::adapterHandle, NET_LUID* l) { l->Value = kOurs; };
  return w;
}

struct TunnelNetWindows : ::testing::Test {
  void SetUp() override { st = ipState{}; }
  win::iphlpapiFns fns = recordingIpHelper();
  wintun::api tun = standInWintun();
  std::unique_ptr<tunnelNet> makeNet() {
    return win::makeTunnelNet(
        win::netSeams{&fns, recordDnsTold, &tun, [] { return st.clock; }, [](DWORD ms) { st.clock += ms; }});
  }
  std::unique_ptr<tunnelNet> net = makeNet();
};

const MIB_IPINTERFACE_ROW* lastWrite(uint64_t luid, ADDRESS_FAMILY family) {
  for (auto it = st.ifWrites.rbegin(); it != st.ifWrites.rend(); ++it)
    if (it->InterfaceLuid.Value == luid && it->Family == family) return &*it;
  return nullptr;
}

// The adapter's interfaces come after the adapter, sometimes much later:
// each is waited for and written before createAdapter returns, so the
// address goes on a quiet interface and the settings step finds both.
TEST_F(TunnelNetWindows, TheAdapterIsReadyOnlyWithItsInterfacesQuieted) {
  struct {
    const char* name;
    int v4Reads, v6Reads;  // reads before each appears
    DWORD v6Absent;        // what IPv6 answers meanwhile
    bool v6;               // IPv6 is configured
  } cases[] = {
      {"both there at once", 0, 0, ERROR_NOT_FOUND, true},
      {"IPv4 late", 40, 0, ERROR_NOT_FOUND, true},
      {"IPv6 late", 0, 250, ERROR_NOT_FOUND, true},
      {"no IPv6 on this system", 3, kNever, ERROR_NOT_SUPPORTED, false},
      {"IPv6 unbound from the adapter", 0, kNever, ERROR_NOT_FOUND, false},
  };
  for (auto& c : cases) {
    st = ipState{};
    st.ifs[{kOurs, AF_INET}] = {c.v4Reads, ERROR_NOT_FOUND, freshIf(kOurs, AF_INET)};
    st.ifs[{kOurs, AF_INET6}] = {c.v6Reads, c.v6Absent, freshIf(kOurs, AF_INET6)};
    auto net = makeNet();
    auto luid = net->createAdapter(1420);
    ASSERT_TRUE(luid) << c.name << ": " << luid.error();
    EXPECT_EQ(*luid, kOurs) << c.name;
    // Only an IPv6 interface that never comes is waited out.
    const bool waitsOut = c.v6Reads == kNever && c.v6Absent == ERROR_NOT_FOUND;
    EXPECT_TRUE(waitsOut ? st.clock >= 5000u && st.clock < 5100u : st.clock < 5000u) << c.name << ": " << st.clock;
    for (ADDRESS_FAMILY f : {AF_INET, AF_INET6}) {
      const MIB_IPINTERFACE_ROW* w = lastWrite(kOurs, f);
      if (f == AF_INET6 && !c.v6) {
        EXPECT_EQ(w, nullptr) << c.name;
        continue;
      }
      ASSERT_NE(w, nullptr) << c.name << " family " << f;
      EXPECT_EQ(w->DadTransmits, 0u) << c.name << " family " << f;
      EXPECT_EQ(w->RouterDiscoveryBehavior, RouterDiscoveryDisabled) << c.name << " family " << f;
      EXPECT_FALSE(w->ManagedAddressConfigurationSupported) << c.name << " family " << f;
      EXPECT_FALSE(w->OtherStatefulConfigurationSupported) << c.name << " family " << f;
      // The metric and MTU are the settings step's.
      EXPECT_EQ(w->NlMtu, 0xFFFFu) << c.name;
      EXPECT_TRUE(w->UseAutomaticMetric) << c.name;
    }
    // The settings step then finds both families and keeps them quiet.
    for (bool v6 : {false, true}) {
      auto s = net->getIf(kOurs, v6);
      if (v6 && !c.v6) continue;
      ASSERT_TRUE(s) << c.name;
      s->autoMetric = false;
      s->metric = 0;
      if (!v6) s->nlMtu = 1420;
      EXPECT_EQ(net->setIf(kOurs, v6, *s).msg, "") << c.name;
    }
    const MIB_IPINTERFACE_ROW* w4 = lastWrite(kOurs, AF_INET);
    EXPECT_EQ(w4->NlMtu, 1420u) << c.name;
    EXPECT_EQ(w4->DadTransmits, 0u) << c.name;
    EXPECT_EQ(st.adaptersOpen, 1) << c.name;
  }
}

// Settings written to another interface (the uplink) stay its own.
TEST_F(TunnelNetWindows, OnlyTheAdapterIsQuieted) {
  st.ifs[{kOurs, AF_INET}] = {0, ERROR_NOT_FOUND, freshIf(kOurs, AF_INET)};
  st.ifs[{kOurs, AF_INET6}] = {0, ERROR_NOT_FOUND, freshIf(kOurs, AF_INET6)};
  st.ifs[{kUplink, AF_INET}] = {0, ERROR_NOT_FOUND, freshIf(kUplink, AF_INET)};
  ASSERT_TRUE(net->createAdapter(1420));
  auto s = net->getIf(kUplink, false);
  ASSERT_TRUE(s);
  EXPECT_EQ(net->setIf(kUplink, false, *s).msg, "");
  const MIB_IPINTERFACE_ROW* w = lastWrite(kUplink, AF_INET);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->DadTransmits, 3u);
  EXPECT_EQ(w->RouterDiscoveryBehavior, RouterDiscoveryDhcp);
  EXPECT_TRUE(w->ManagedAddressConfigurationSupported);
}

// An interface that does not come, or that the system refuses, fails the
// adapter by family within the limit, and the half-made adapter goes.
TEST_F(TunnelNetWindows, AnInterfaceThatDoesNotComeFailsTheAdapterByName) {
  struct {
    const char* name;
    ipIf v4, v6;
    std::string error;
  } cases[] = {
      {"no IPv4", {kNever}, {0}, "the Tarn adapter\u2019s IPv4 interface did not appear within 5 s"},
      {"neither", {kNever}, {kNever}, "the Tarn adapter\u2019s IPv4 interface did not appear within 5 s"},
      {"no IPv4 on this system", {kNever, ERROR_NOT_SUPPORTED}, {0},
       "the Tarn adapter\u2019s IPv4 interface: " + win::errorText(ERROR_NOT_SUPPORTED)},
      {"IPv6 refused", {0}, {kNever, ERROR_ACCESS_DENIED},
       "the Tarn adapter\u2019s IPv6 interface: " + win::errorText(ERROR_ACCESS_DENIED)},
  };
  for (auto& c : cases) {
    st = ipState{};
    c.v4.row = freshIf(kOurs, AF_INET);
    c.v6.row = freshIf(kOurs, AF_INET6);
    st.ifs[{kOurs, AF_INET}] = c.v4;
    st.ifs[{kOurs, AF_INET6}] = c.v6;
    auto luid = net->createAdapter(1420);
    ASSERT_FALSE(luid) << c.name;
    EXPECT_EQ(luid.error(), c.error) << c.name;
    EXPECT_LT(st.clock, 5100u) << c.name;
    EXPECT_EQ(st.adaptersOpen, 0) << c.name;
    EXPECT_FALSE(net->createDevice(kOurs)) << c.name;
  }
}

// Our own address goes first; one that another interface holds is taken
// from it only when that interface is not up, and then it must be ours.
TEST_F(TunnelNetWindows, AnAddressHeldElsewhereIsTakenOnlyFromADisconnectedInterface) {
  struct {
    const char* name;
    uint64_t holder;  // 0: nobody else has it
    IF_OPER_STATUS holderStatus;
    std::string error;
    std::vector<std::string> calls;  // after the deletes on our own interface
  } cases[] = {
      {"free", 0, IfOperStatusUp, "", {"create 10 10.66.0.7"}},
      {"another VPN's disconnected adapter", kOtherVpn, IfOperStatusDown, "",
       {"create 10 10.66.0.7", "delete 11 10.66.0.7", "create 10 10.66.0.7"}},
      {"an adapter that is not present", kOtherVpn, IfOperStatusNotPresent, "",
       {"create 10 10.66.0.7", "delete 11 10.66.0.7", "create 10 10.66.0.7"}},
      {"a connected interface", kUplink, IfOperStatusUp, "10.66.0.7 is in use on another network adapter",
       {"create 10 10.66.0.7", "create 10 10.66.0.7"}},
      {"an interface that cannot be read", kUnreadable, IfOperStatusDown,
       "10.66.0.7 is in use on another network adapter", {"create 10 10.66.0.7", "create 10 10.66.0.7"}},
  };
  for (auto& c : cases) {
    st = ipState{};
    st.oper = {{kOurs, IfOperStatusUp}, {kOtherVpn, c.holderStatus}, {kUplink, c.holderStatus}};
    st.rows = {rowFor(kOurs, "10.66.0.9"), rowFor(kUplink, "192.168.1.20")};
    if (c.holder) st.rows.push_back(rowFor(c.holder, "10.66.0.7"));
    Error e = net->setAddresses(kOurs, {*parsePrefix("10.66.0.7/32")});
    EXPECT_EQ(e.msg, c.error) << c.name;
    std::vector<std::string> want = {"delete 10 10.66.0.9"};
    want.insert(want.end(), c.calls.begin(), c.calls.end());
    EXPECT_EQ(st.calls, want) << c.name;
    bool ours = std::any_of(st.rows.begin(), st.rows.end(), [](auto& r) {
      return r.InterfaceLuid.Value == kOurs && addrOf(r.Address).text() == "10.66.0.7";
    });
    EXPECT_EQ(ours, c.error.empty()) << c.name;
  }
}

// The snapshot the spec is weighed against: every address with its on-link
// prefix, up as the interface's operational state says; an interface that
// cannot be read counts as up, so its networks stay guarded.
TEST_F(TunnelNetWindows, AddressSnapshotCarriesPrefixAndState) {
  st.oper = {{kUplink, IfOperStatusUp}, {kOtherVpn, IfOperStatusDown}};
  auto with = [](MIB_UNICASTIPADDRESS_ROW r, UINT8 len) {
    r.OnLinkPrefixLength = len;
    return r;
  };
  MIB_UNICASTIPADDRESS_ROW v6{};
  v6.InterfaceLuid.Value = kUplink;
  v6.Address.si_family = AF_INET6;
  ipAddr a6 = *parseIP("fd00:1::20");
  std::memcpy(&v6.Address.Ipv6.sin6_addr, a6.b.data(), 16);
  v6.OnLinkPrefixLength = 64;
  st.rows = {with(rowFor(kUplink, "192.168.1.20"), 24), v6, rowFor(kOtherVpn, "10.66.0.7"),
             with(rowFor(kUnreadable, "10.5.0.1"), 16), with(rowFor(kUplink, "192.168.7.1"), 200)};
  auto got = net->addresses();
  ASSERT_TRUE(got) << got.error();
  std::vector<std::string> seen;
  for (auto& a : *got)
    seen.push_back(std::to_string(a.luid) + " " + a.prefix.addr.text() + "/" + std::to_string(a.prefix.bits) +
                   (a.up ? " up" : " down"));
  EXPECT_EQ(seen, (std::vector<std::string>{"12 192.168.1.20/24 up", "12 fd00:1::20/64 up", "11 10.66.0.7/32 down",
                                            "13 10.5.0.1/16 up", "12 192.168.7.1/32 up"}));
}

// Each route with its destination: the reach check guards the networks the
// table reaches through a router, not only the connected ones.
TEST_F(TunnelNetWindows, RoutesCarryTheirDestination) {
  auto put = [](SOCKADDR_INET& to, const char* text) {
    ipAddr a = *parseIP(text);
    to.si_family = a.v6 ? AF_INET6 : AF_INET;
    if (a.v6)
      std::memcpy(&to.Ipv6.sin6_addr, a.b.data(), 16);
    else
      std::memcpy(&to.Ipv4.sin_addr, a.b.data(), 4);
  };
  auto route = [&](uint64_t luid, const char* dst, UINT8 len, const char* hop, ULONG metric) {
    MIB_IPFORWARD_ROW2 r{};
    r.InterfaceLuid.Value = luid;
    put(r.DestinationPrefix.Prefix, dst);
    r.DestinationPrefix.PrefixLength = len;
    put(r.NextHop, hop);
    r.ValidLifetime = 0xffffffff;
    r.Metric = metric;
    return r;
  };
  st.routes = {route(kUplink, "0.0.0.0", 0, "192.168.1.1", 25), route(kUplink, "10.99.0.0", 16, "192.168.1.1", 100),
               route(kUplink, "192.168.1.0", 24, "0.0.0.0", 256), route(kUplink, "fd99::", 32, "fe80::1", 100)};
  auto text = [](const std::expected<std::vector<routeRow>, std::string>& got) {
    std::vector<std::string> seen;
    if (!got) return std::vector<std::string>{got.error()};
    for (auto& r : *got)
      seen.push_back(std::to_string(r.luid) + " " + r.dest.text() + "/" + std::to_string(r.prefixLen) + " via " +
                     r.nextHop.text() + " m" + std::to_string(r.metric));
    return seen;
  };
  EXPECT_EQ(text(net->routes4()), (std::vector<std::string>{"12 0.0.0.0/0 via 192.168.1.1 m25",
                                                            "12 10.99.0.0/16 via 192.168.1.1 m100",
                                                            "12 192.168.1.0/24 via 0.0.0.0 m256"}));
  EXPECT_EQ(text(net->routes6()), (std::vector<std::string>{"12 fd99::/32 via fe80::1 m100"}));
}

// Where name servers go to the registry, the DNS client is told each time,
// the clearing too; a DNS client that cannot be told is said, not fatal.
TEST_F(TunnelNetWindows, RegistryNameServersAreAnnouncedToTheDnsClient) {
  const wchar_t* key =
      L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{5E1F0C3A-77D2-4C51-8B0E-612A9C44D013}";
  HKEY k;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
  auto nameServers = [&] {
    wchar_t buf[256] = {};
    DWORD size = sizeof buf;
    RegGetValueW(HKEY_LOCAL_MACHINE, key, L"NameServer", RRF_RT_REG_SZ, nullptr, buf, &size);
    return win::narrow(buf);
  };
  struct {
    std::vector<ipAddr> servers;
    DWORD answer;
    std::string error;
  } cases[] = {
      {{*parseIP("10.64.0.1")}, NO_ERROR, ""},
      {{}, NO_ERROR, ""},
      {{*parseIP("10.64.0.1")}, ERROR_SERVICE_DOES_NOT_EXIST, ""},  // no DNS client to tell
      {{*parseIP("10.64.0.1")}, ERROR_SERVICE_NOT_ACTIVE, ""},
      {{}, ERROR_ACCESS_DENIED, "the DNS client wasn\u2019t told of the change: " + win::errorText(ERROR_ACCESS_DENIED)},
  };
  for (auto& c : cases) {
    st.dnsTold = 0;
    st.dnsAnswer = c.answer;
    Error e = net->setDNS(kOurs, c.servers);
    EXPECT_EQ(e.msg, c.error);
    EXPECT_EQ(st.dnsTold, 1);
    EXPECT_EQ(nameServers(), c.servers.empty() ? "" : "10.64.0.1");
  }
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, key);

  // A value that could not be written is the error, and the DNS client is
  // not troubled.
  st.dnsTold = 0;
  Error e = net->setDNS(kOurs, {*parseIP("10.64.0.1")});
  EXPECT_EQ(e.msg.rfind("the adapter\u2019s TCP/IP settings: ", 0), 0u) << e.msg;
  EXPECT_EQ(st.dnsTold, 0);
}

// Without SetInterfaceDnsSettings the name servers stay in the registry
// after the adapter goes: what they were is kept, and put back only over ours.
TEST_F(TunnelNetWindows, FallbackNameServersAreKeptAndPutBackOnlyOverOurs) {
  fns.ConvertInterfaceLuidToGuid = [](const NET_LUID*, GUID* g) -> NETIO_STATUS {
    *g = {0x0773E5A1, 0x0E7C, 0x4F2B, {0x9A, 0x1D, 0x3B, 0x91, 0xC5, 0x5D, 0x0E, 0x27}};  // the adapter's own
    return NO_ERROR;
  };
  const std::wstring v4 =
      L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{0773E5A1-0E7C-4F2B-9A1D-3B91C55D0E27}";
  const std::wstring v6 =
      L"SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters\\Interfaces\\{0773E5A1-0E7C-4F2B-9A1D-3B91C55D0E27}";
  for (auto* key : {&v4, &v6}) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key->c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegDeleteValueW(k, L"NameServer");
    RegCloseKey(k);
  }
  auto value = [](const std::wstring& key) -> std::optional<std::string> {
    wchar_t buf[256] = {};
    DWORD size = sizeof buf;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"NameServer", RRF_RT_REG_SZ, nullptr, buf, &size) !=
        ERROR_SUCCESS)
      return std::nullopt;
    return win::narrow(buf);
  };
  auto put = [](const std::wstring& key, const wchar_t* v) {
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"NameServer", REG_SZ, v, DWORD((wcslen(v) + 1) * sizeof(wchar_t)));
  };
  put(v4, L"192.168.1.1");
  const std::vector<ipAddr> servers = {*parseIP("10.64.0.1"), *parseIP("fd00::53")};
  auto kept = net->dnsChanges(kOurs, servers);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, (std::vector<dnsKept>{{"Tcpip NameServer", std::string("192.168.1.1"), "10.64.0.1"},
                                         {"Tcpip6 NameServer", std::nullopt, "fd00::53"}}));
  ASSERT_FALSE(net->setDNS(kOurs, servers));
  st.dnsTold = 0;
  for (auto& k : *kept) net->restoreDNS(k);
  EXPECT_EQ(value(v4), "192.168.1.1");
  EXPECT_EQ(value(v6), std::nullopt);
  EXPECT_EQ(st.dnsTold, 2);

  // Changed since by someone else: theirs stays; a place we do not know is ignored.
  ASSERT_FALSE(net->setDNS(kOurs, servers));
  put(v4, L"9.9.9.9");
  for (auto& k : *kept) net->restoreDNS(k);
  net->restoreDNS({"Tcpip\\..\\Other NameServer", std::string("1.2.3.4"), "9.9.9.9"});
  EXPECT_EQ(value(v4), "9.9.9.9");
  EXPECT_EQ(value(v6), std::nullopt);

  // Where the adapter keeps its own servers, nothing outlives it.
  fns.SetInterfaceDnsSettings = [](GUID, const void*) -> DWORD { return NO_ERROR; };
  auto none = makeNet()->dnsChanges(kOurs, servers);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  for (auto* key : {&v4, &v6}) RegDeleteKeyW(HKEY_LOCAL_MACHINE, key->c_str());
}

}  // namespace
}  // namespace heron
