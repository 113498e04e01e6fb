// The tunnel's address and DNS steps against a recording IP Helper: the
// system's own lacks the writes under Wine, and no test may touch a real
// machine's interfaces.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/ipaddr.h"
#include "platform/tunnelnet.h"
#include "platform/windows/sysdll.h"
#include "platform/windows/wide.h"

namespace heron {
namespace {

constexpr uint64_t kOurs = 0x0a, kOtherVpn = 0x0b, kUplink = 0x0c, kUnreadable = 0x0d;

// The interfaces, their addresses and every write, as plain text lines.
struct ipState {
  std::map<uint64_t, IF_OPER_STATUS> oper;
  std::vector<MIB_UNICASTIPADDRESS_ROW> rows;
  std::vector<std::string> calls;
  int dnsTold = 0;
  DWORD dnsAnswer = NO_ERROR;
} st;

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

struct TunnelNetWindows : ::testing::Test {
  void SetUp() override { st = ipState{}; }
  win::iphlpapiFns fns = recordingIpHelper();
  std::unique_ptr<tunnelNet> net = win::makeTunnelNet(win::netSeams{&fns, recordDnsTold});
};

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

}  // namespace
}  // namespace heron
