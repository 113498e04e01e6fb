// The tunnel's network operations on Windows: IP Helper for routes,
// interfaces, addresses and DNS; wintun.dll, loaded at run time, for the
// adapter, with our WireGuard device on its ring. IP Helper is bound at run
// time from the system folder, so a function Wine or an older Windows lacks
// is an error instead of a program that does not start.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <objbase.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/sys.h"
#include "platform/tunnelnet.h"
#include "platform/windows/dnssettings.h"
#include "platform/windows/sysdll.h"
#include "platform/windows/wfp_windows.h"
#include "platform/windows/wgio_windows.h"
#include "platform/windows/wide.h"
#include "platform/windows/wintun.h"
#include "tunnel/wireguard/device.h"

namespace heron {

namespace {

using win::dnsSettings;
using win::kDnsSettingIpv6;
using win::kDnsSettingNameserver;
using win::kDnsSettingsVersion1;

// The adapter's fixed identity.
const GUID kAdapterGuid = {0x0773E5A1, 0x0E7C, 0x4F2B, {0x9A, 0x1D, 0x3B, 0x91, 0xC5, 0x5D, 0x0E, 0x27}};
const wchar_t* kAdapterName = L"Tarn";
const wchar_t* kTunnelType = L"Tarn";

// WintunCreateAdapter returns once the device exists; TCP/IP adds its IP
// interfaces after that, within milliseconds usually and a few seconds at
// boot. Five seconds covers a slow start and still leaves a failure to be
// shown inside the ten seconds a connect waits for its first handshake; the
// steps are short because the wait counts toward the connect's time.
constexpr ULONGLONG kIfWaitMs = 5000;
constexpr DWORD kIfStepMs = 10;

// The IP Helper rows we hand to iphlpapi.dll come from MinGW's headers, not
// the SDK's: pinned to the sizes and offsets the reference client checks for
// x64 (wireguard-windows, tunnel/winipcfg/types_test.go).
static_assert(sizeof(SOCKADDR_INET) == 28);
static_assert(sizeof(MIB_UNICASTIPADDRESS_ROW) == 80);
static_assert(offsetof(MIB_UNICASTIPADDRESS_ROW, InterfaceLuid) == 32);
static_assert(offsetof(MIB_UNICASTIPADDRESS_ROW, OnLinkPrefixLength) == 60);
static_assert(offsetof(MIB_UNICASTIPADDRESS_ROW, DadState) == 64);
static_assert(offsetof(MIB_UNICASTIPADDRESS_TABLE, Table) == 8);
static_assert(sizeof(MIB_IPFORWARD_ROW2) == 104);
static_assert(offsetof(MIB_IPFORWARD_ROW2, DestinationPrefix) == 12 && offsetof(MIB_IPFORWARD_ROW2, NextHop) == 44);
static_assert(offsetof(MIB_IPFORWARD_ROW2, ValidLifetime) == 76 && offsetof(MIB_IPFORWARD_ROW2, Metric) == 84);
static_assert(offsetof(MIB_IPFORWARD_ROW2, Protocol) == 88);
static_assert(offsetof(MIB_IPFORWARD_TABLE2, Table) == 8);
static_assert(sizeof(MIB_IPINTERFACE_ROW) == 168);
static_assert(offsetof(MIB_IPINTERFACE_ROW, InterfaceLuid) == 8);
static_assert(offsetof(MIB_IPINTERFACE_ROW, UseAutomaticMetric) == 44);
static_assert(offsetof(MIB_IPINTERFACE_ROW, ManagedAddressConfigurationSupported) == 46);
static_assert(offsetof(MIB_IPINTERFACE_ROW, OtherStatefulConfigurationSupported) == 47);
static_assert(offsetof(MIB_IPINTERFACE_ROW, RouterDiscoveryBehavior) == 52);
static_assert(offsetof(MIB_IPINTERFACE_ROW, DadTransmits) == 56);
static_assert(offsetof(MIB_IPINTERFACE_ROW, SitePrefixLength) == 144 && offsetof(MIB_IPINTERFACE_ROW, Metric) == 148);
static_assert(offsetof(MIB_IPINTERFACE_ROW, NlMtu) == 152 && offsetof(MIB_IPINTERFACE_ROW, Connected) == 156);
static_assert(sizeof(MIB_IF_ROW2) == 1352);
static_assert(offsetof(MIB_IF_ROW2, InterfaceIndex) == 8 && offsetof(MIB_IF_ROW2, Alias) == 28);
static_assert(offsetof(MIB_IF_ROW2, OperStatus) == 1156);


template <class F>
F lookup(HMODULE m, const char* name) {
  return m ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

// The DNS client reads the NameServer values again only when told that its
// parameters changed. The system's error; 0 when told.
DWORD tellDnsClient() {
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!m) return GetLastError();
  DWORD rc = NO_ERROR;
  if (SC_HANDLE s = OpenServiceW(m, L"Dnscache", SERVICE_PAUSE_CONTINUE)) {
    SERVICE_STATUS st{};
    if (!ControlService(s, SERVICE_CONTROL_PARAMCHANGE, &st)) rc = GetLastError();
    CloseServiceHandle(s);
  } else {
    rc = GetLastError();
  }
  CloseServiceHandle(m);
  return rc;
}

// Before Windows 10 2004 there is no SetInterfaceDnsSettings; the adapter's
// static name servers are then its NameServer value, a comma-separated list,
// in its TCP/IP parameters key (Tcpip6 for IPv6).
std::wstring interfaceKey(const GUID& adapter, bool v6) {
  wchar_t id[40];
  if (!StringFromGUID2(adapter, id, 40)) return {};
  return std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\") + (v6 ? L"Tcpip6" : L"Tcpip") +
         L"\\Parameters\\Interfaces\\" + id;
}

Error writeNameServers(const GUID& adapter, bool v6, const std::wstring& list) {
  std::wstring key = interfaceKey(adapter, v6);
  if (key.empty()) return Error("the adapter\u2019s id");
  HKEY k;
  // Opened, never created: an adapter without the key is not bound to TCP/IP.
  if (LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE, &k); rc != ERROR_SUCCESS)
    return Error("the adapter\u2019s TCP/IP settings: " + win::errorText(DWORD(rc)));
  LONG rc = RegSetValueExW(k, L"NameServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(list.c_str()),
                           DWORD((list.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS) return Error("the adapter\u2019s name servers: " + win::errorText(DWORD(rc)));
  return {};
}

// The adapter's NameServer value as it is: none when the value is absent;
// an error when the key cannot be read (the adapter is not bound to TCP/IP).
std::expected<std::optional<std::wstring>, std::string> readNameServers(const GUID& adapter, bool v6) {
  HKEY k;
  if (LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, interfaceKey(adapter, v6).c_str(), 0, KEY_QUERY_VALUE, &k);
      rc != ERROR_SUCCESS)
    return std::unexpected("the adapter\u2019s TCP/IP settings: " + win::errorText(DWORD(rc)));
  DWORD type = 0, size = 0;
  LONG rc = RegQueryValueExW(k, L"NameServer", nullptr, &type, nullptr, &size);
  std::optional<std::wstring> out;
  if (rc == ERROR_SUCCESS && type == REG_SZ && size <= 64 * 1024) {
    std::wstring v(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = DWORD(v.size() * sizeof(wchar_t));
    rc = RegQueryValueExW(k, L"NameServer", nullptr, &type, reinterpret_cast<BYTE*>(v.data()), &got);
    if (rc == ERROR_SUCCESS) {
      v.resize(std::min<size_t>(got / sizeof(wchar_t), v.size()));
      while (!v.empty() && v.back() == L'\0') v.pop_back();
      out = std::move(v);
    }
  }
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
    return std::unexpected("the adapter\u2019s name servers: " + win::errorText(DWORD(rc)));
  return out;
}

// One family's servers as the NameServer value lists them.
std::wstring nameServerList(const std::vector<ipAddr>& servers, bool v6) {
  std::wstring list;
  for (auto& s : servers) {
    if (s.v6 != v6) continue;
    if (!list.empty()) list += L",";
    list += win::widen(s.text());
  }
  return list;
}

// The record's names for the two values; nothing else is ever written back.
const char* nameServerPlace(bool v6) { return v6 ? "Tcpip6 NameServer" : "Tcpip NameServer"; }

ipAddr fromSockaddr(const SOCKADDR_INET& s) {
  ipAddr a;
  if (s.si_family == AF_INET6) {
    a.v6 = true;
    std::memcpy(a.b.data(), &s.Ipv6.sin6_addr, 16);
  } else {
    std::memcpy(a.b.data(), &s.Ipv4.sin_addr, 4);
  }
  return a;
}

SOCKADDR_INET toSockaddr(const ipAddr& a) {
  SOCKADDR_INET s{};
  if (a.v6) {
    s.Ipv6.sin6_family = AF_INET6;
    std::memcpy(&s.Ipv6.sin6_addr, a.b.data(), 16);
  } else {
    s.Ipv4.sin_family = AF_INET;
    std::memcpy(&s.Ipv4.sin_addr, a.b.data(), 4);
  }
  return s;
}

MIB_IPFORWARD_ROW2 routeRowFor(const win::iphlpapiFns& ip, uint64_t luid, const ipPrefix& dst, const ipAddr& nextHop,
                               uint32_t metric) {
  MIB_IPFORWARD_ROW2 row;
  ip.InitializeIpForwardEntry(&row);
  row.InterfaceLuid.Value = luid;
  row.DestinationPrefix.Prefix = toSockaddr(dst.addr);
  row.DestinationPrefix.PrefixLength = UINT8(dst.bits);
  row.NextHop = toSockaddr(nextHop);
  row.Metric = metric;
  row.Protocol = NL_ROUTE_PROTOCOL(MIB_IPPROTO_NETMGMT);
  return row;
}

class windowsNet final : public tunnelNet {
 public:
  // dll: wintun.dll's full path; empty for the one beside the executable.
  explicit windowsNet(std::filesystem::path dll = {}, win::netSeams seams = {&win::iphlpapi(), tellDnsClient})
      : dll_(std::move(dll)), seams_(seams) {}
  ~windowsNet() override {
    // An adapter no device took over; removes it with its routes.
    if (adapter_) lib_->closeAdapter(adapter_);
  }

  std::expected<std::vector<routeRow>, std::string> routes4() override { return routes(AF_INET); }
  std::expected<std::vector<routeRow>, std::string> routes6() override { return routes(AF_INET6); }

  std::expected<std::vector<routeRow>, std::string> routes(ADDRESS_FAMILY family) {
    if (!ip().missing.empty()) return std::unexpected(ip().missing);
    PMIB_IPFORWARD_TABLE2 table = nullptr;
    DWORD rc = ip().GetIpForwardTable2(family, &table);
    // A system without IPv6 may have no such table at all.
    if (rc == ERROR_NOT_FOUND && family == AF_INET6) return std::vector<routeRow>{};
    if (rc != NO_ERROR) return std::unexpected(win::errorText(rc));
    std::vector<routeRow> rows;
    for (ULONG i = 0; i < table->NumEntries; i++) {
      const auto& r = table->Table[i];
      rows.push_back(routeRow{r.InterfaceLuid.Value, r.DestinationPrefix.PrefixLength, fromSockaddr(r.NextHop),
                              r.ValidLifetime, r.Metric, fromSockaddr(r.DestinationPrefix.Prefix)});
    }
    ip().FreeMibTable(table);
    return rows;
  }

  std::expected<ifSettings, std::string> getIf(uint64_t luid, bool v6) override {
    MIB_IPINTERFACE_ROW row;
    if (auto e = readIf(luid, v6, row); !e.empty()) return std::unexpected(e);
    return ifSettings{row.Connected != FALSE, row.UseAutomaticMetric != FALSE, row.Metric, row.NlMtu};
  }

  Error setIf(uint64_t luid, bool v6, const ifSettings& s) override {
    if (!ip().SetIpInterfaceEntry) return Error(win::unavailable("SetIpInterfaceEntry"));
    MIB_IPINTERFACE_ROW row;
    if (auto e = readIf(luid, v6, row); !e.empty()) return Error(e);
    row.UseAutomaticMetric = s.autoMetric ? TRUE : FALSE;
    row.Metric = s.metric;
    if (!v6) row.NlMtu = s.nlMtu;
    if (adapterLuid_ && luid == adapterLuid_) quiet(row);
    if (DWORD rc = writeIf(row); rc != NO_ERROR) return Error(win::errorText(rc));
    return {};
  }

  std::expected<uint32_t, std::string> ifIndex(uint64_t luid) override {
    if (!ip().missing.empty()) return std::unexpected(ip().missing);
    MIB_IF_ROW2 row{};
    row.InterfaceLuid.Value = luid;
    if (DWORD rc = ip().GetIfEntry2(&row); rc != NO_ERROR) return std::unexpected(win::errorText(rc));
    return uint32_t(row.InterfaceIndex);
  }

  std::string ifName(uint64_t luid) override {
    if (!ip().missing.empty()) return {};
    MIB_IF_ROW2 row{};
    row.InterfaceLuid.Value = luid;
    if (ip().GetIfEntry2(&row) != NO_ERROR) return {};
    row.Alias[IF_MAX_STRING_SIZE] = L'\0';
    return win::narrow(row.Alias);
  }

  std::optional<uint64_t> staleAdapter() override {
    if (!ip().missing.empty()) return std::nullopt;
    NET_LUID luid{};
    if (ip().ConvertInterfaceGuidToLuid(&kAdapterGuid, &luid) != NO_ERROR) return std::nullopt;
    return luid.Value;
  }

  std::expected<uint64_t, std::string> createAdapter(int mtu) override {
    if (auto e = loadWintun(); !e.empty()) return std::unexpected(e);
    if (adapter_) {
      lib_->closeAdapter(adapter_);
      adapter_ = nullptr;
    }
    wintun::adapterHandle a = lib_->createAdapter(kAdapterName, kTunnelType, &kAdapterGuid);
    if (!a) return std::unexpected(win::errorText(GetLastError()));
    NET_LUID luid{};
    lib_->getAdapterLuid(a, &luid);
    // Half an adapter would take the address but keep Wintun's MTU and an
    // automatic metric: removed rather than handed on.
    if (auto e = settleInterfaces(luid.Value); !e.empty()) {
      lib_->closeAdapter(a);
      return std::unexpected(e);
    }
    adapter_ = a;
    adapterLuid_ = luid.Value;
    mtu_ = mtu;
    return luid.Value;
  }

  // The device takes the adapter over: closing the device removes it.
  std::expected<std::unique_ptr<wgDevice>, std::string> createDevice(uint64_t adapter) override {
    if (!adapter_ || adapter != adapterLuid_) return std::unexpected(std::string("no adapter to run the device on"));
    auto io = makeWgIO(*lib_, adapter_, mtu_);
    if (!io) return std::unexpected(io.error());
    adapter_ = nullptr;
    return std::make_unique<wg::device>(std::move(*io), wg::systemClock());
  }

  Error setAddresses(uint64_t luid, const std::vector<ipPrefix>& prefixes) override {
    if (!ip().missing.empty()) return Error(ip().missing);
    if (!ip().InitializeUnicastIpAddressEntry) return Error(win::unavailable("InitializeUnicastIpAddressEntry"));
    if (!ip().CreateUnicastIpAddressEntry || !ip().DeleteUnicastIpAddressEntry)
      return Error(win::unavailable("CreateUnicastIpAddressEntry"));
    PMIB_UNICASTIPADDRESS_TABLE table = nullptr;
    if (ip().GetUnicastIpAddressTable(AF_UNSPEC, &table) == NO_ERROR) {
      for (ULONG i = 0; i < table->NumEntries; i++)
        if (table->Table[i].InterfaceLuid.Value == luid) ip().DeleteUnicastIpAddressEntry(&table->Table[i]);
      ip().FreeMibTable(table);
    }
    for (auto& p : prefixes) {
      MIB_UNICASTIPADDRESS_ROW row;
      ip().InitializeUnicastIpAddressEntry(&row);
      row.InterfaceLuid.Value = luid;
      row.Address = toSockaddr(p.addr);
      row.OnLinkPrefixLength = UINT8(p.bits);
      row.DadState = IpDadStatePreferred;
      DWORD rc = ip().CreateUnicastIpAddressEntry(&row);
      if (rc == ERROR_OBJECT_ALREADY_EXISTS) {
        // Ours were all deleted above, so another interface holds it: often a
        // disconnected adapter (another VPN's) that kept its address. Taken
        // from interfaces that are not up, then tried once more.
        dropFromDownInterfaces(luid, p.addr);
        rc = ip().CreateUnicastIpAddressEntry(&row);
        if (rc == ERROR_OBJECT_ALREADY_EXISTS && !hasAddress(luid, p.addr))
          return Error(p.addr.text() + " is in use on another network adapter");
        if (rc == ERROR_OBJECT_ALREADY_EXISTS) rc = NO_ERROR;
      }
      if (rc != NO_ERROR) return Error(win::errorText(rc));
    }
    return {};
  }

  Error setDNS(uint64_t luid, const std::vector<ipAddr>& servers) override {
    if (!ip().missing.empty()) return Error(ip().missing);
    NET_LUID l{};
    l.Value = luid;
    GUID guid{};
    if (DWORD rc = ip().ConvertInterfaceLuidToGuid(&l, &guid); rc != NO_ERROR) return Error(win::errorText(rc));
    // One list per family: a list marked IPv6 must hold only IPv6 addresses.
    // The IPv4 list is always set, also when empty; IPv6 only when given.
    bool wrote = false;  // a NameServer value, which the DNS client must be told of
    Error err;
    for (bool v6 : {false, true}) {
      std::wstring list = nameServerList(servers, v6);
      if (v6 && list.empty()) continue;
      if (!ip().SetInterfaceDnsSettings) {
        if ((err = writeNameServers(guid, v6, list))) break;
        wrote = true;
        continue;
      }
      dnsSettings d{};
      d.Version = kDnsSettingsVersion1;
      d.Flags = kDnsSettingNameserver | (v6 ? kDnsSettingIpv6 : 0);
      d.NameServer = list.data();
      if (DWORD rc = ip().SetInterfaceDnsSettings(guid, &d); rc != NO_ERROR) return Error(win::errorText(rc));
    }
    if (wrote) {
      // Without a DNS client service there is nobody to tell.
      DWORD rc = seams_.dnsChanged();
      if (rc != NO_ERROR && rc != ERROR_SERVICE_DOES_NOT_EXIST && rc != ERROR_SERVICE_NOT_ACTIVE && !err)
        err = Error("the DNS client wasn\u2019t told of the change: " + win::errorText(rc));
    }
    return err;
  }

  // SetInterfaceDnsSettings keeps the servers with the adapter; the fallback's
  // registry values stay behind it, so they are what a killed tunnel leaves.
  std::expected<std::vector<dnsKept>, std::string> dnsChanges(uint64_t luid,
                                                              const std::vector<ipAddr>& servers) override {
    std::vector<dnsKept> out;
    if (!ip().missing.empty() || ip().SetInterfaceDnsSettings) return out;
    NET_LUID l{};
    l.Value = luid;
    GUID guid{};
    if (DWORD rc = ip().ConvertInterfaceLuidToGuid(&l, &guid); rc != NO_ERROR)
      return std::unexpected(win::errorText(rc));
    // Only our adapter's values are ever put back.
    if (!IsEqualGUID(guid, kAdapterGuid)) return std::unexpected(std::string("not the Tarn adapter"));
    for (bool v6 : {false, true}) {
      std::wstring list = nameServerList(servers, v6);
      if (v6 && list.empty()) continue;
      auto was = readNameServers(guid, v6);
      if (!was) return std::unexpected(was.error());
      dnsKept k{nameServerPlace(v6), std::nullopt, win::narrow(list)};
      if (*was) k.before = win::narrow(**was);
      out.push_back(std::move(k));
    }
    return out;
  }

  void restoreDNS(const dnsKept& kept) override {
    std::optional<bool> v6;
    for (bool f : {false, true})
      if (kept.where == nameServerPlace(f)) v6 = f;
    if (!v6) return;
    auto now = readNameServers(kAdapterGuid, *v6);
    // Someone who changed the value since has the last word.
    if (!now || !*now || win::narrow(**now) != kept.ours) return;
    HKEY k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, interfaceKey(kAdapterGuid, *v6).c_str(), 0, KEY_SET_VALUE, &k) !=
        ERROR_SUCCESS)
      return;
    if (kept.before) {
      std::wstring v = win::widen(*kept.before);
      RegSetValueExW(k, L"NameServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                     DWORD((v.size() + 1) * sizeof(wchar_t)));
    } else {
      RegDeleteValueW(k, L"NameServer");
    }
    RegCloseKey(k);
    seams_.dnsChanged();
  }

  Error addRoute(uint64_t luid, const ipPrefix& dst, const ipAddr& nextHop, uint32_t metric) override {
    if (!ip().InitializeIpForwardEntry) return Error(win::unavailable("InitializeIpForwardEntry"));
    if (!ip().CreateIpForwardEntry2) return Error(win::unavailable("CreateIpForwardEntry2"));
    MIB_IPFORWARD_ROW2 row = routeRowFor(ip(), luid, dst, nextHop, metric);
    if (DWORD rc = ip().CreateIpForwardEntry2(&row); rc != NO_ERROR) return Error(win::errorText(rc));
    return {};
  }

  void deleteRoute(uint64_t luid, const ipPrefix& dst, const ipAddr& nextHop, uint32_t metric) override {
    if (!ip().InitializeIpForwardEntry || !ip().DeleteIpForwardEntry2) return;
    MIB_IPFORWARD_ROW2 row = routeRowFor(ip(), luid, dst, nextHop, metric);
    ip().DeleteIpForwardEntry2(&row);
  }

  std::expected<std::vector<ifAddr>, std::string> addresses() override {
    if (!ip().missing.empty()) return std::unexpected(ip().missing);
    PMIB_UNICASTIPADDRESS_TABLE table = nullptr;
    DWORD rc = ip().GetUnicastIpAddressTable(AF_UNSPEC, &table);
    if (rc == ERROR_NOT_FOUND) return std::vector<ifAddr>{};  // no address at all
    if (rc != NO_ERROR) return std::unexpected(win::errorText(rc));
    std::map<uint64_t, bool> up;
    std::vector<ifAddr> out;
    for (ULONG i = 0; i < table->NumEntries; i++) {
      const auto& r = table->Table[i];
      if (r.Address.si_family != AF_INET && r.Address.si_family != AF_INET6) continue;
      auto [at, fresh] = up.try_emplace(r.InterfaceLuid.Value, true);
      if (fresh) {
        MIB_IF_ROW2 row{};
        row.InterfaceLuid = r.InterfaceLuid;
        // One that cannot be read counts as up: its networks stay guarded.
        if (ip().GetIfEntry2(&row) == NO_ERROR) at->second = row.OperStatus == IfOperStatusUp;
      }
      ipAddr a = fromSockaddr(r.Address);
      out.push_back({r.InterfaceLuid.Value, {a, std::min<int>(r.OnLinkPrefixLength, a.v6 ? 128 : 32)}, at->second});
    }
    ip().FreeMibTable(table);
    return out;
  }

  std::expected<std::vector<ipAddr>, std::string> resolve(const std::string& host) override {
    static std::once_flag once;
    std::call_once(once, [] {
      WSADATA d;
      WSAStartup(MAKEWORD(2, 2), &d);
    });
    addrinfoW hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfoW* res = nullptr;
    std::wstring w = win::widen(host);
    if (int rc = GetAddrInfoW(w.c_str(), nullptr, &hints, &res); rc != 0) return std::unexpected(win::errorText(DWORD(rc)));
    std::vector<ipAddr> out;
    for (auto* p = res; p; p = p->ai_next) {
      ipAddr a;
      if (p->ai_family == AF_INET) {
        std::memcpy(a.b.data(), &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, 4);
      } else if (p->ai_family == AF_INET6) {
        a.v6 = true;
        std::memcpy(a.b.data(), &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, 16);
      } else {
        continue;
      }
      out.push_back(a);
    }
    FreeAddrInfoW(res);
    return out;
  }

  // The filters outlive this process: they go with lowerFirewall (from this
  // object or a later one) or a restart of the system, never with a crash.
  Error raiseFirewall(const firewallPlan& plan) override {
    if (!firewall_) firewall_ = std::make_unique<wfp::session>(win::fwpuclnt());
    return firewall_->raise(plan);
  }
  void lowerFirewall() override {
    if (!firewall_) firewall_ = std::make_unique<wfp::session>(win::fwpuclnt());
    firewall_->lower();
  }

 private:
  const win::iphlpapiFns& ip() const { return *seams_.ip; }

  // Removes addr from every other interface that is not up.
  void dropFromDownInterfaces(uint64_t luid, const ipAddr& addr) {
    PMIB_UNICASTIPADDRESS_TABLE table = nullptr;
    if (ip().GetUnicastIpAddressTable(addr.v6 ? AF_INET6 : AF_INET, &table) != NO_ERROR) return;
    for (ULONG i = 0; i < table->NumEntries; i++) {
      const auto& r = table->Table[i];
      if (r.InterfaceLuid.Value == luid || fromSockaddr(r.Address) != addr) continue;
      MIB_IF_ROW2 ifRow{};
      ifRow.InterfaceLuid = r.InterfaceLuid;
      // An interface that cannot be read is left alone.
      if (ip().GetIfEntry2(&ifRow) == NO_ERROR && ifRow.OperStatus != IfOperStatusUp)
        ip().DeleteUnicastIpAddressEntry(&r);
    }
    ip().FreeMibTable(table);
  }

  bool hasAddress(uint64_t luid, const ipAddr& addr) {
    PMIB_UNICASTIPADDRESS_TABLE table = nullptr;
    if (ip().GetUnicastIpAddressTable(addr.v6 ? AF_INET6 : AF_INET, &table) != NO_ERROR) return false;
    bool found = false;
    for (ULONG i = 0; i < table->NumEntries && !found; i++)
      found = table->Table[i].InterfaceLuid.Value == luid && fromSockaddr(table->Table[i].Address) == addr;
    ip().FreeMibTable(table);
    return found;
  }

  std::string readIf(uint64_t luid, bool v6, MIB_IPINTERFACE_ROW& row) {
    if (!ip().InitializeIpInterfaceEntry) return win::unavailable("InitializeIpInterfaceEntry");
    if (!ip().GetIpInterfaceEntry) return win::unavailable("GetIpInterfaceEntry");
    if (DWORD rc = getRow(luid, v6, row); rc != NO_ERROR) return win::errorText(rc);
    return {};
  }

  DWORD getRow(uint64_t luid, bool v6, MIB_IPINTERFACE_ROW& row) {
    ip().InitializeIpInterfaceEntry(&row);
    row.Family = v6 ? AF_INET6 : AF_INET;
    row.InterfaceLuid.Value = luid;
    return ip().GetIpInterfaceEntry(&row);
  }

  DWORD writeIf(MIB_IPINTERFACE_ROW& row) {
    if (row.Family == AF_INET) row.SitePrefixLength = 0;  // the call refuses IPv4 rows that carry one
    return ip().SetIpInterfaceEntry(&row);
  }

  // The tunnel's adapter has one peer and no router: an address on it is
  // usable at once, without duplicate address detection, and nothing on it
  // may hand out addresses or routes.
  static void quiet(MIB_IPINTERFACE_ROW& row) {
    row.DadTransmits = 0;
    row.RouterDiscoveryBehavior = RouterDiscoveryDisabled;
    row.ManagedAddressConfigurationSupported = FALSE;
    row.OtherStatefulConfigurationSupported = FALSE;
  }

  // Waits for the adapter's IPv4 interface, and its IPv6 one where this
  // system runs IPv6, and quiets each as it comes, before any address is
  // set. Empty when IPv4 is ready (and IPv6 is, or never came).
  std::string settleInterfaces(uint64_t luid) {
    // Without these (Wine) the interfaces can be neither seen nor written:
    // nothing to wait for.
    if (!ip().InitializeIpInterfaceEntry || !ip().GetIpInterfaceEntry || !ip().SetIpInterfaceEntry) return {};
    auto name = [](bool v6) { return std::string("the Tarn adapter\u2019s ") + (v6 ? "IPv6" : "IPv4") + " interface"; };
    bool ready[2] = {false, false};
    const ULONGLONG until = seams_.now() + kIfWaitMs;
    for (;;) {
      for (bool v6 : {false, true}) {
        if (ready[v6]) continue;
        MIB_IPINTERFACE_ROW row;
        DWORD rc = getRow(luid, v6, row);
        if (rc == NO_ERROR) {
          quiet(row);
          rc = writeIf(row);
        }
        // ERROR_NOT_SUPPORTED: no stack for the family on this system.
        if (rc == NO_ERROR || (v6 && rc == ERROR_NOT_SUPPORTED))
          ready[v6] = true;
        else if (rc != ERROR_NOT_FOUND)  // not there yet, or gone again between the read and the write
          return name(v6) + ": " + win::errorText(rc);
      }
      if (ready[0] && ready[1]) return {};
      if (seams_.now() >= until) {
        // An adapter the user unbound IPv6 from never gets that interface;
        // the tunnel runs on IPv4, and the firewall keeps IPv6 from leaving.
        if (ready[0]) return {};
        return name(false) + " did not appear within " + std::to_string(kIfWaitMs / 1000) + " s";
      }
      seams_.sleep(kIfStepMs);
    }
  }

  // Loads wintun.dll by full path (beside the executable unless told),
  // never from the search path.
  std::string loadWintun() {
    if (lib_) return {};
    if (seams_.tun) {
      lib_ = seams_.tun;
      return {};
    }
    auto dll = dll_.empty() ? wintun::besideExe() : std::expected<std::filesystem::path, std::string>(dll_);
    if (!dll) return dll.error();
    auto lib = wintun::load(*dll);
    if (!lib) return lib.error();
    lib_ = *lib;
    return {};
  }

  std::filesystem::path dll_;
  win::netSeams seams_;
  const wintun::api* lib_ = nullptr;
  wintun::adapterHandle adapter_ = nullptr;  // until a device takes it over
  uint64_t adapterLuid_ = 0;
  int mtu_ = 0;
  std::unique_ptr<wfp::session> firewall_;  // bound on first use
};

}  // namespace

std::unique_ptr<tunnelNet> makeTunnelNet() { return std::make_unique<windowsNet>(); }
std::unique_ptr<tunnelNet> makeTunnelNet(const std::filesystem::path& wintunDll) {
  return std::make_unique<windowsNet>(wintunDll);
}
std::unique_ptr<tunnelNet> win::makeTunnelNet(const win::netSeams& seams) {
  return std::make_unique<windowsNet>(std::filesystem::path(), seams);
}

}  // namespace heron
