// A development build's IP Helper under Wine (heron-iphlpapi.dll, bound by
// full path through HERON_IPHLPAPI_DLL). Wine reads the Linux namespace's
// routes, links and addresses, so the reads go to Wine's own iphlpapi.dll;
// Wine lacks the writes, so they go as JSON datagrams to netrelay.py in the
// same namespace (HERON_FAKE_IPHLPAPI=127.0.0.1:PORT), which carries them out
// with ip. Rows are checked here as Windows checks them, so a caller's
// mistake fails the same way it would on Windows, before anything is sent.
//
// Interfaces travel as Wine's interface index, which is the Linux ifindex.
#pragma GCC diagnostic warning "-Wall"
#pragma GCC diagnostic warning "-Wextra"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/windows/dnssettings.h"

using nlohmann::json;

namespace {

using heron::win::dnsSettings;
static_assert(sizeof(MIB_IPINTERFACE_ROW) == 168 && sizeof(MIB_IPFORWARD_ROW2) == 104);
static_assert(sizeof(MIB_UNICASTIPADDRESS_ROW) == 80);

constexpr ULONG kDnsVersionMax = 3;  // later versions only add fields after these

// InitializeIpForwardEntry leaves these "illegal"; a row still carrying
// them was not filled in.
constexpr ULONG kIllegalMetric = 0xFFFFFFFF;
constexpr UCHAR kIllegalPrefix = 0xFF;
constexpr DWORD kWaitMs = 3000;

HMODULE wineIphlpapi() {
  static HMODULE m = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return m;
}

template <class F>
F wine(const char* name) {
  HMODULE m = wineIphlpapi();
  return m ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

// --- the helper -------------------------------------------------------------

struct helperAt {
  bool set = false;  // HERON_FAKE_IPHLPAPI given and fit to use
  sockaddr_in to{};
};

// HERON_FAKE_IPHLPAPI=127.0.0.1:PORT, loopback only: the writes run as the
// service, and a helper elsewhere would be anyone's.
const helperAt& helper() {
  static const helperAt at = [] {
    helperAt h;
    char spec[64];
    DWORD n = GetEnvironmentVariableA("HERON_FAKE_IPHLPAPI", spec, sizeof spec);
    if (!n) return h;
    const char* colon = n < sizeof spec ? std::strrchr(spec, ':') : nullptr;
    char* end = nullptr;
    long port = colon ? std::strtol(colon + 1, &end, 10) : 0;
    std::string host = colon ? std::string(spec, size_t(colon - spec)) : std::string();
    h.to.sin_family = AF_INET;
    if (!colon || !end || *end || port <= 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &h.to.sin_addr) != 1 ||
        (ntohl(h.to.sin_addr.s_addr) >> 24) != 127) {
      std::fprintf(stderr, "heron-iphlpapi: HERON_FAKE_IPHLPAPI must be 127.0.0.1:PORT; the writes are refused\n");
      return h;
    }
    h.to.sin_port = htons(uint16_t(port));
    WSADATA d;
    h.set = WSAStartup(MAKEWORD(2, 2), &d) == 0;
    return h;
  }();
  return at;
}

// Sends the request and waits for its answer; the answer, or the error to
// return (ERROR_GEN_FAILURE when the helper does not answer in time). The
// answer is the helper's word only on its own fields, each checked by its
// user.
std::optional<json> ask(json req, DWORD& rc) {
  static std::atomic<uint32_t> nextId{GetCurrentProcessId() << 16};
  const uint32_t id = ++nextId;
  req["id"] = id;
  const std::string out = req.dump();
  rc = ERROR_GEN_FAILURE;
  // One socket per call: no answer can reach another call's wait.
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return std::nullopt;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<json> answer;
  if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      connect(s, reinterpret_cast<const sockaddr*>(&helper().to), sizeof helper().to) == 0 &&
      send(s, out.data(), int(out.size()), 0) == int(out.size())) {
    const ULONGLONG until = GetTickCount64() + kWaitMs;
    std::vector<char> buf(65536);
    for (ULONGLONG now = GetTickCount64(); now < until && !answer; now = GetTickCount64()) {
      fd_set r;
      FD_ZERO(&r);
      FD_SET(s, &r);
      timeval tv{long((until - now) / 1000), long((until - now) % 1000 * 1000)};
      if (select(0, &r, nullptr, nullptr, &tv) <= 0) break;
      int got = recv(s, buf.data(), int(buf.size()), 0);
      if (got < 0) break;  // refused: nothing listens there
      json j = json::parse(buf.data(), buf.data() + got, nullptr, false);
      if (!j.is_object() || !j.contains("id") || j["id"] != id || !j.contains("rc") || !j["rc"].is_number_unsigned())
        continue;
      rc = j["rc"].get<DWORD>();
      answer = std::move(j);
    }
  }
  closesocket(s);
  if (!answer)
    std::fprintf(stderr, "heron-iphlpapi: %s: no answer from netrelay within %lu s\n",
                 req.value("op", "?").c_str(), kWaitMs / 1000);
  return answer;
}

// The helper's answer code; ERROR_GEN_FAILURE when there was none.
DWORD relay(json req) {
  DWORD rc;
  ask(std::move(req), rc);
  return rc;
}

// --- rows -------------------------------------------------------------------

bool isFamily(ADDRESS_FAMILY f) { return f == AF_INET || f == AF_INET6; }
unsigned bitsOf(ADDRESS_FAMILY f) { return f == AF_INET6 ? 128 : 32; }

const uint8_t* bytesOf(const SOCKADDR_INET& a) {
  return a.si_family == AF_INET6 ? reinterpret_cast<const uint8_t*>(&a.Ipv6.sin6_addr)
                                 : reinterpret_cast<const uint8_t*>(&a.Ipv4.sin_addr);
}

std::string text(const SOCKADDR_INET& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(a.si_family, bytesOf(a), buf, sizeof buf);
  return buf;
}

bool unspecified(const SOCKADDR_INET& a) {
  const uint8_t* b = bytesOf(a);
  for (unsigned i = 0; i < bitsOf(a.si_family) / 8; i++)
    if (b[i]) return false;
  return true;
}

// Not unspecified, multicast or the limited broadcast.
bool unicast(const SOCKADDR_INET& a) {
  const uint8_t* b = bytesOf(a);
  if (unspecified(a)) return false;
  if (a.si_family == AF_INET6) return b[0] != 0xff;
  return (b[0] & 0xf0) != 0xe0 && !(b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255);
}

// No bits set past the prefix.
bool canonical(const SOCKADDR_INET& a, unsigned bits) {
  const uint8_t* b = bytesOf(a);
  for (unsigned i = bits; i < bitsOf(a.si_family); i++)
    if (b[i / 8] & (0x80 >> (i % 8))) return false;
  return true;
}

// Windows takes the interface by LUID when it is set, else by index, and
// fills in the other. ERROR_INVALID_PARAMETER for neither; `missing` for one
// this system does not have.
DWORD findIf(NET_LUID& luid, NET_IFINDEX& index, DWORD missing) {
  if (luid.Value == 0 && index == 0) return ERROR_INVALID_PARAMETER;
  static auto toIndex = wine<decltype(&::ConvertInterfaceLuidToIndex)>("ConvertInterfaceLuidToIndex");
  static auto toLuid = wine<decltype(&::ConvertInterfaceIndexToLuid)>("ConvertInterfaceIndexToLuid");
  if (!toIndex || !toLuid) return ERROR_NOT_SUPPORTED;
  DWORD rc = luid.Value ? toIndex(&luid, &index) : toLuid(index, &luid);
  return rc == NO_ERROR ? NO_ERROR : missing;
}

}  // namespace

extern "C" {

// --- Wine's own -------------------------------------------------------------

__declspec(dllexport) DWORD WINAPI GetIpForwardTable2(ADDRESS_FAMILY family, PMIB_IPFORWARD_TABLE2* table) {
  static auto fn = wine<decltype(&::GetIpForwardTable2)>("GetIpForwardTable2");
  return fn ? fn(family, table) : ERROR_NOT_SUPPORTED;
}

__declspec(dllexport) VOID WINAPI FreeMibTable(PVOID memory) {
  static auto fn = wine<decltype(&::FreeMibTable)>("FreeMibTable");
  if (fn) fn(memory);
}

__declspec(dllexport) DWORD WINAPI GetIfEntry2(PMIB_IF_ROW2 row) {
  static auto fn = wine<decltype(&::GetIfEntry2)>("GetIfEntry2");
  return fn ? fn(row) : ERROR_NOT_SUPPORTED;
}

__declspec(dllexport) DWORD WINAPI ConvertInterfaceGuidToLuid(const GUID* guid, PNET_LUID luid) {
  static auto fn = wine<decltype(&::ConvertInterfaceGuidToLuid)>("ConvertInterfaceGuidToLuid");
  return fn ? fn(guid, luid) : ERROR_NOT_SUPPORTED;
}

__declspec(dllexport) DWORD WINAPI ConvertInterfaceLuidToGuid(const NET_LUID* luid, GUID* guid) {
  static auto fn = wine<decltype(&::ConvertInterfaceLuidToGuid)>("ConvertInterfaceLuidToGuid");
  return fn ? fn(luid, guid) : ERROR_NOT_SUPPORTED;
}

__declspec(dllexport) DWORD WINAPI GetUnicastIpAddressTable(ADDRESS_FAMILY family, PMIB_UNICASTIPADDRESS_TABLE* table) {
  static auto fn = wine<decltype(&::GetUnicastIpAddressTable)>("GetUnicastIpAddressTable");
  return fn ? fn(family, table) : ERROR_NOT_SUPPORTED;
}

// --- the documented defaults ------------------------------------------------

__declspec(dllexport) VOID WINAPI InitializeIpForwardEntry(PMIB_IPFORWARD_ROW2 row) {
  if (!row) return;
  std::memset(row, 0, sizeof *row);
  row->ValidLifetime = row->PreferredLifetime = INFINITE;
  row->Loopback = row->AutoconfigureAddress = row->Publish = row->Immortal = TRUE;
  row->SitePrefixLength = kIllegalPrefix;
  row->Metric = kIllegalMetric;
  row->Protocol = NL_ROUTE_PROTOCOL(-1);
}

__declspec(dllexport) VOID WINAPI InitializeIpInterfaceEntry(PMIB_IPINTERFACE_ROW row) {
  if (!row) return;
  std::memset(row, 0, sizeof *row);
  row->Family = AF_UNSPEC;
}

__declspec(dllexport) VOID WINAPI InitializeUnicastIpAddressEntry(PMIB_UNICASTIPADDRESS_ROW row) {
  if (!row) return;
  std::memset(row, 0, sizeof *row);
  row->PrefixOrigin = IpPrefixOriginUnchanged;
  row->SuffixOrigin = IpSuffixOriginUnchanged;
  row->OnLinkPrefixLength = kIllegalPrefix;
  row->ValidLifetime = row->PreferredLifetime = INFINITE;
  row->SkipAsSource = FALSE;
}

// --- the writes, relayed ----------------------------------------------------

__declspec(dllexport) DWORD WINAPI GetIpInterfaceEntry(PMIB_IPINTERFACE_ROW row) {
  if (!row || !isFamily(row->Family)) return ERROR_INVALID_PARAMETER;
  if (row->InterfaceLuid.Value == 0 && row->InterfaceIndex == 0) return ERROR_INVALID_PARAMETER;
  if (!helper().set) return ERROR_NOT_SUPPORTED;
  NET_LUID luid = row->InterfaceLuid;
  NET_IFINDEX index = row->InterfaceIndex;
  if (DWORD rc = findIf(luid, index, ERROR_NOT_FOUND); rc != NO_ERROR) return rc;
  DWORD rc;
  auto got = ask({{"op", "getIf"}, {"if", index}, {"v6", row->Family == AF_INET6}}, rc);
  if (!got || rc != NO_ERROR) return rc;
  auto num = [&](const char* k, ULONG fallback) {
    auto it = got->find(k);
    return it != got->end() && it->is_number_unsigned() && *it <= 0xFFFFFFFFu ? it->get<ULONG>() : fallback;
  };
  auto flag = [&](const char* k) -> BOOLEAN {
    auto it = got->find(k);
    return it != got->end() && it->is_boolean() && it->get<bool>();
  };
  const ADDRESS_FAMILY family = row->Family;
  std::memset(row, 0, sizeof *row);
  row->Family = family;
  row->InterfaceLuid = luid;
  row->InterfaceIndex = index;
  row->UseAutomaticMetric = flag("autoMetric");
  row->Metric = num("metric", 0);
  row->NlMtu = num("mtu", 0);
  row->Connected = flag("connected");
  row->DadTransmits = num("dadTransmits", 0);
  ULONG rd = num("routerDiscovery", RouterDiscoveryDisabled);
  row->RouterDiscoveryBehavior = rd <= RouterDiscoveryDhcp ? NL_ROUTER_DISCOVERY_BEHAVIOR(rd) : RouterDiscoveryDisabled;
  row->ManagedAddressConfigurationSupported = flag("managed");
  row->OtherStatefulConfigurationSupported = flag("otherStateful");
  row->SitePrefixLength = family == AF_INET6 ? 64 : 0;
  row->SupportsNeighborDiscovery = row->SupportsRouterDiscovery = family == AF_INET6;
  row->UseNeighborUnreachabilityDetection = TRUE;
  return NO_ERROR;
}

__declspec(dllexport) DWORD WINAPI SetIpInterfaceEntry(PMIB_IPINTERFACE_ROW row) {
  if (!row || !isFamily(row->Family)) return ERROR_INVALID_PARAMETER;
  if (row->InterfaceLuid.Value == 0 && row->InterfaceIndex == 0) return ERROR_INVALID_PARAMETER;
  // Windows refuses an IPv4 row that carries a site prefix length.
  if (row->Family == AF_INET && row->SitePrefixLength != 0) return ERROR_INVALID_PARAMETER;
  const int rd = int(row->RouterDiscoveryBehavior);
  if (rd != RouterDiscoveryUnchanged && (rd < RouterDiscoveryDisabled || rd > RouterDiscoveryDhcp))
    return ERROR_INVALID_PARAMETER;
  if (!helper().set) return ERROR_NOT_SUPPORTED;
  NET_LUID luid = row->InterfaceLuid;
  NET_IFINDEX index = row->InterfaceIndex;
  // Documented: ERROR_FILE_NOT_FOUND for an interface the system lacks,
  // ERROR_NOT_FOUND for one without the row's family.
  if (DWORD rc = findIf(luid, index, ERROR_FILE_NOT_FOUND); rc != NO_ERROR) return rc;
  DWORD rc = relay({{"op", "setIf"},
                    {"if", index},
                    {"v6", row->Family == AF_INET6},
                    {"autoMetric", row->UseAutomaticMetric != FALSE},
                    {"metric", row->Metric},
                    {"mtu", row->NlMtu},
                    {"dadTransmits", row->DadTransmits},
                    {"routerDiscovery", rd},
                    {"managed", row->ManagedAddressConfigurationSupported != FALSE},
                    {"otherStateful", row->OtherStatefulConfigurationSupported != FALSE}});
  if (rc == NO_ERROR) row->InterfaceLuid = luid;
  return rc;
}

namespace {

// What CreateIpForwardEntry2 and DeleteIpForwardEntry2 both refuse, then the
// request for the helper (in req), or the error.
DWORD routeRequest(const MIB_IPFORWARD_ROW2* row, const char* op, json& req) {
  if (!row) return ERROR_INVALID_PARAMETER;
  const auto& dst = row->DestinationPrefix;
  const ADDRESS_FAMILY f = dst.Prefix.si_family;
  if (!isFamily(f) || row->NextHop.si_family != f) return ERROR_INVALID_PARAMETER;
  if (dst.PrefixLength > bitsOf(f) || !canonical(dst.Prefix, dst.PrefixLength)) return ERROR_INVALID_PARAMETER;
  if (row->InterfaceLuid.Value == 0 && row->InterfaceIndex == 0) return ERROR_INVALID_PARAMETER;
  if (!helper().set) return ERROR_NOT_SUPPORTED;
  NET_LUID luid = row->InterfaceLuid;
  NET_IFINDEX index = row->InterfaceIndex;
  if (DWORD rc = findIf(luid, index, ERROR_NOT_FOUND); rc != NO_ERROR) return rc;
  req = {{"op", op},       {"if", index}, {"v6", f == AF_INET6}, {"dst", text(dst.Prefix)},
         {"len", dst.PrefixLength}, {"via", text(row->NextHop)}, {"metric", row->Metric}};
  return NO_ERROR;
}

DWORD addressRequest(const MIB_UNICASTIPADDRESS_ROW* row, const char* op, json& req) {
  if (!row) return ERROR_INVALID_PARAMETER;
  const ADDRESS_FAMILY f = row->Address.si_family;
  if (!isFamily(f) || !unicast(row->Address)) return ERROR_INVALID_PARAMETER;
  if (row->InterfaceLuid.Value == 0 && row->InterfaceIndex == 0) return ERROR_INVALID_PARAMETER;
  if (!helper().set) return ERROR_NOT_SUPPORTED;
  NET_LUID luid = row->InterfaceLuid;
  NET_IFINDEX index = row->InterfaceIndex;
  if (DWORD rc = findIf(luid, index, ERROR_NOT_FOUND); rc != NO_ERROR) return rc;
  req = {{"op", op},
         {"if", index},
         {"v6", f == AF_INET6},
         {"addr", text(row->Address)},
         {"len", row->OnLinkPrefixLength},
         {"valid", row->ValidLifetime},
         {"preferred", row->PreferredLifetime}};
  return NO_ERROR;
}

}  // namespace

__declspec(dllexport) DWORD WINAPI CreateIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) {
  if (row && row->Metric == kIllegalMetric) return ERROR_INVALID_PARAMETER;
  json req;
  if (DWORD rc = routeRequest(row, "addRoute", req); rc != NO_ERROR) return rc;
  return relay(std::move(req));
}

__declspec(dllexport) DWORD WINAPI DeleteIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) {
  json req;
  if (DWORD rc = routeRequest(row, "delRoute", req); rc != NO_ERROR) return rc;
  return relay(std::move(req));
}

__declspec(dllexport) DWORD WINAPI CreateUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row) {
  if (row) {
    if (row->OnLinkPrefixLength > bitsOf(row->Address.si_family)) return ERROR_INVALID_PARAMETER;
    if (row->ValidLifetime < row->PreferredLifetime) return ERROR_INVALID_PARAMETER;
    const bool prefixKept = row->PrefixOrigin == IpPrefixOriginUnchanged;
    const bool suffixKept = row->SuffixOrigin == IpSuffixOriginUnchanged;
    if (prefixKept != suffixKept) return ERROR_INVALID_PARAMETER;
    if (!prefixKept && (row->PrefixOrigin < IpPrefixOriginOther || row->PrefixOrigin > IpPrefixOriginRouterAdvertisement))
      return ERROR_INVALID_PARAMETER;
    if (!suffixKept && (row->SuffixOrigin < IpSuffixOriginOther || row->SuffixOrigin > IpSuffixOriginRandom))
      return ERROR_INVALID_PARAMETER;
  }
  json req;
  if (DWORD rc = addressRequest(row, "addAddr", req); rc != NO_ERROR) return rc;
  return relay(std::move(req));
}

__declspec(dllexport) DWORD WINAPI DeleteUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row) {
  json req;
  if (DWORD rc = addressRequest(row, "delAddr", req); rc != NO_ERROR) return rc;
  return relay(std::move(req));
}

// Not in the headers; declared from its documentation. Only the name
// servers are carried; other settings are accepted and left alone.
__declspec(dllexport) DWORD WINAPI SetInterfaceDnsSettings(GUID id, const dnsSettings* settings) {
  if (!settings || settings->Version < 1 || settings->Version > kDnsVersionMax) return ERROR_INVALID_PARAMETER;
  if (!(settings->Flags & heron::win::kDnsSettingNameserver)) return NO_ERROR;
  const bool v6 = (settings->Flags & heron::win::kDnsSettingIpv6) != 0;
  // Comma- or space-separated; each must be an address of the record's family.
  std::vector<std::string> servers;
  std::string cur;
  auto take = [&]() -> bool {
    if (cur.empty()) return true;
    uint8_t buf[16];
    if (inet_pton(v6 ? AF_INET6 : AF_INET, cur.c_str(), buf) != 1) return false;
    servers.push_back(cur);
    cur.clear();
    return true;
  };
  for (const wchar_t* p = settings->NameServer; p && *p; p++) {
    if (*p == L',' || *p == L' ') {
      if (!take()) return ERROR_INVALID_PARAMETER;
    } else if (*p > 0x7f || cur.size() >= INET6_ADDRSTRLEN) {
      return ERROR_INVALID_PARAMETER;
    } else {
      cur += char(*p);
    }
  }
  if (!take()) return ERROR_INVALID_PARAMETER;
  if (!helper().set) return ERROR_NOT_SUPPORTED;
  NET_LUID luid{};
  if (ConvertInterfaceGuidToLuid(&id, &luid) != NO_ERROR) return ERROR_FILE_NOT_FOUND;
  NET_IFINDEX index = 0;
  if (DWORD rc = findIf(luid, index, ERROR_FILE_NOT_FOUND); rc != NO_ERROR) return rc;
  return relay({{"op", "dns"}, {"if", index}, {"v6", v6}, {"servers", servers}});
}

}  // extern "C"
