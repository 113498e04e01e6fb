// The tunnel's network operations on Windows: IP Helper for routes,
// interfaces, addresses and DNS; wintun.dll, loaded at run time, for the
// adapter, with our WireGuard device on its ring. Functions Wine (and older
// systems) lack are looked up at run time, so a missing one is an error
// instead of a crash at start.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstring>
#include <mutex>

#include "platform/sys.h"
#include "platform/tunnelnet.h"
#include "platform/windows/wgio_windows.h"
#include "platform/windows/wide.h"
#include "platform/windows/wintun.h"
#include "tunnel/wireguard/device.h"

namespace heron {

namespace {

// The adapter's fixed identity.
const GUID kAdapterGuid = {0x0773E5A1, 0x0E7C, 0x4F2B, {0x9A, 0x1D, 0x3B, 0x91, 0xC5, 0x5D, 0x0E, 0x27}};
const wchar_t* kAdapterName = L"Tarn";
const wchar_t* kTunnelType = L"Tarn";

// Declarations of our own for what the import library or headers lack.
struct dnsSettings {
  ULONG Version;
  ULONG64 Flags;
  PWSTR Domain;
  PWSTR NameServer;
  PWSTR SearchList;
  ULONG RegistrationEnabled;
  ULONG RegisterAdapterName;
  ULONG EnableLLMNR;
  ULONG QueryAdapterName;
  PWSTR ProfileNameServer;
};
constexpr ULONG kDnsSettingsVersion1 = 1;
constexpr ULONG64 kDnsSettingNameserver = 0x0002;
constexpr ULONG64 kDnsSettingIpv6 = 0x0001;

using getIpInterfaceEntryFn = NETIO_STATUS(WINAPI*)(PMIB_IPINTERFACE_ROW);
using setIpInterfaceEntryFn = NETIO_STATUS(WINAPI*)(PMIB_IPINTERFACE_ROW);
using createRouteFn = NETIO_STATUS(WINAPI*)(const MIB_IPFORWARD_ROW2*);
using deleteRouteFn = NETIO_STATUS(WINAPI*)(const MIB_IPFORWARD_ROW2*);
using createAddrFn = NETIO_STATUS(WINAPI*)(const MIB_UNICASTIPADDRESS_ROW*);
using deleteAddrFn = NETIO_STATUS(WINAPI*)(const MIB_UNICASTIPADDRESS_ROW*);
using setDnsFn = DWORD(WINAPI*)(GUID, const dnsSettings*);

struct ipHelper {
  getIpInterfaceEntryFn getIf = nullptr;
  setIpInterfaceEntryFn setIf = nullptr;
  createRouteFn createRoute = nullptr;
  deleteRouteFn deleteRoute = nullptr;
  createAddrFn createAddr = nullptr;
  deleteAddrFn deleteAddr = nullptr;
  setDnsFn setDns = nullptr;
};

template <class F>
F lookup(HMODULE m, const char* name) {
  return m ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

const ipHelper& helper() {
  static ipHelper h = [] {
    ipHelper r;
    HMODULE m = GetModuleHandleW(L"iphlpapi.dll");
    if (!m) m = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    r.getIf = lookup<getIpInterfaceEntryFn>(m, "GetIpInterfaceEntry");
    r.setIf = lookup<setIpInterfaceEntryFn>(m, "SetIpInterfaceEntry");
    r.createRoute = lookup<createRouteFn>(m, "CreateIpForwardEntry2");
    r.deleteRoute = lookup<deleteRouteFn>(m, "DeleteIpForwardEntry2");
    r.createAddr = lookup<createAddrFn>(m, "CreateUnicastIpAddressEntry");
    r.deleteAddr = lookup<deleteAddrFn>(m, "DeleteUnicastIpAddressEntry");
    r.setDns = lookup<setDnsFn>(m, "SetInterfaceDnsSettings");
    return r;
  }();
  return h;
}

std::string missing(const char* fn) { return std::string(fn) + " isn\u2019t available on this system"; }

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

MIB_IPFORWARD_ROW2 routeRowFor(uint64_t luid, const ipPrefix& dst, const ipAddr& nextHop, uint32_t metric) {
  MIB_IPFORWARD_ROW2 row;
  InitializeIpForwardEntry(&row);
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
  explicit windowsNet(std::filesystem::path dll = {}) : dll_(std::move(dll)) {}
  ~windowsNet() override {
    // An adapter no device took over; removes it with its routes.
    if (adapter_) lib_->closeAdapter(adapter_);
  }

  std::expected<std::vector<routeRow>, std::string> routes4() override {
    PMIB_IPFORWARD_TABLE2 table = nullptr;
    if (DWORD rc = GetIpForwardTable2(AF_INET, &table); rc != NO_ERROR) return std::unexpected(win::errorText(rc));
    std::vector<routeRow> rows;
    for (ULONG i = 0; i < table->NumEntries; i++) {
      const auto& r = table->Table[i];
      rows.push_back(routeRow{r.InterfaceLuid.Value, r.DestinationPrefix.PrefixLength, fromSockaddr(r.NextHop),
                              r.ValidLifetime, r.Metric});
    }
    FreeMibTable(table);
    return rows;
  }

  std::expected<ifSettings, std::string> getIf(uint64_t luid, bool v6) override {
    MIB_IPINTERFACE_ROW row;
    if (auto e = readIf(luid, v6, row); !e.empty()) return std::unexpected(e);
    return ifSettings{row.Connected != FALSE, row.UseAutomaticMetric != FALSE, row.Metric, row.NlMtu};
  }

  Error setIf(uint64_t luid, bool v6, const ifSettings& s) override {
    auto& h = helper();
    if (!h.setIf) return Error(missing("SetIpInterfaceEntry"));
    MIB_IPINTERFACE_ROW row;
    if (auto e = readIf(luid, v6, row); !e.empty()) return Error(e);
    row.UseAutomaticMetric = s.autoMetric ? TRUE : FALSE;
    row.Metric = s.metric;
    if (!v6) row.NlMtu = s.nlMtu;
    if (!v6) row.SitePrefixLength = 0;  // the call refuses IPv4 rows that carry one
    if (DWORD rc = h.setIf(&row); rc != NO_ERROR) return Error(win::errorText(rc));
    return {};
  }

  std::expected<uint32_t, std::string> ifIndex(uint64_t luid) override {
    MIB_IF_ROW2 row{};
    row.InterfaceLuid.Value = luid;
    if (DWORD rc = GetIfEntry2(&row); rc != NO_ERROR) return std::unexpected(win::errorText(rc));
    return uint32_t(row.InterfaceIndex);
  }

  std::optional<uint64_t> staleAdapter() override {
    NET_LUID luid{};
    if (ConvertInterfaceGuidToLuid(&kAdapterGuid, &luid) != NO_ERROR) return std::nullopt;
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
    auto& h = helper();
    if (!h.createAddr || !h.deleteAddr) return Error(missing("CreateUnicastIpAddressEntry"));
    PMIB_UNICASTIPADDRESS_TABLE table = nullptr;
    if (GetUnicastIpAddressTable(AF_UNSPEC, &table) == NO_ERROR) {
      for (ULONG i = 0; i < table->NumEntries; i++)
        if (table->Table[i].InterfaceLuid.Value == luid) h.deleteAddr(&table->Table[i]);
      FreeMibTable(table);
    }
    for (auto& p : prefixes) {
      MIB_UNICASTIPADDRESS_ROW row;
      InitializeUnicastIpAddressEntry(&row);
      row.InterfaceLuid.Value = luid;
      row.Address = toSockaddr(p.addr);
      row.OnLinkPrefixLength = UINT8(p.bits);
      row.DadState = IpDadStatePreferred;
      if (DWORD rc = h.createAddr(&row); rc != NO_ERROR && rc != ERROR_OBJECT_ALREADY_EXISTS)
        return Error(win::errorText(rc));
    }
    return {};
  }

  Error setDNS(uint64_t luid, const std::vector<ipAddr>& servers) override {
    auto& h = helper();
    if (!h.setDns) return Error(missing("SetInterfaceDnsSettings"));
    NET_LUID l{};
    l.Value = luid;
    GUID guid{};
    if (DWORD rc = ConvertInterfaceLuidToGuid(&l, &guid); rc != NO_ERROR) return Error(win::errorText(rc));
    std::wstring list;
    bool any6 = false;
    for (auto& s : servers) {
      if (!list.empty()) list += L",";
      list += win::widen(s.text());
      any6 |= s.v6;
    }
    dnsSettings d{};
    d.Version = kDnsSettingsVersion1;
    d.Flags = kDnsSettingNameserver | (any6 ? kDnsSettingIpv6 : 0);
    d.NameServer = list.data();
    if (DWORD rc = h.setDns(guid, &d); rc != NO_ERROR) return Error(win::errorText(rc));
    return {};
  }

  Error addRoute(uint64_t luid, const ipPrefix& dst, const ipAddr& nextHop, uint32_t metric) override {
    auto& h = helper();
    if (!h.createRoute) return Error(missing("CreateIpForwardEntry2"));
    MIB_IPFORWARD_ROW2 row = routeRowFor(luid, dst, nextHop, metric);
    if (DWORD rc = h.createRoute(&row); rc != NO_ERROR) return Error(win::errorText(rc));
    return {};
  }

  void deleteRoute(uint64_t luid, const ipPrefix& dst, const ipAddr& nextHop, uint32_t metric) override {
    auto& h = helper();
    if (!h.deleteRoute) return;
    MIB_IPFORWARD_ROW2 row = routeRowFor(luid, dst, nextHop, metric);
    h.deleteRoute(&row);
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

 private:
  std::string readIf(uint64_t luid, bool v6, MIB_IPINTERFACE_ROW& row) {
    auto& h = helper();
    if (!h.getIf) return missing("GetIpInterfaceEntry");
    InitializeIpInterfaceEntry(&row);
    row.Family = v6 ? AF_INET6 : AF_INET;
    row.InterfaceLuid.Value = luid;
    if (DWORD rc = h.getIf(&row); rc != NO_ERROR) return win::errorText(rc);
    return {};
  }

  // Loads wintun.dll by full path (beside the executable unless told),
  // never from the search path.
  std::string loadWintun() {
    if (lib_) return {};
    auto dll = dll_.empty() ? wintun::besideExe() : std::expected<std::filesystem::path, std::string>(dll_);
    if (!dll) return dll.error();
    auto lib = wintun::load(*dll);
    if (!lib) return lib.error();
    lib_ = *lib;
    return {};
  }

  std::filesystem::path dll_;
  const wintun::api* lib_ = nullptr;
  wintun::adapterHandle adapter_ = nullptr;  // until a device takes it over
  uint64_t adapterLuid_ = 0;
  int mtu_ = 0;
};

}  // namespace

std::unique_ptr<tunnelNet> makeTunnelNet() { return std::make_unique<windowsNet>(); }
std::unique_ptr<tunnelNet> makeTunnelNet(const std::filesystem::path& wintunDll) {
  return std::make_unique<windowsNet>(wintunDll);
}

}  // namespace heron
