#include "platform/windows/wfp_windows.h"

#include "platform/windows/sysdll.h"

#include <objbase.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>

#include "platform/sys.h"
#include "platform/windows/wide.h"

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
                 const std::vector<condition>& when, bool hard = false) {
    for (layer l : at) out.push_back(filter{name, l, weight, permit, when, hard});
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
  // same way). Hard, so that another firewall's block cannot cut the tunnel
  // off while ours holds everything else back.
  std::vector<condition> own = {is(field::protocol, kProtoUDP), to(plan.server), is(field::remotePort, plan.port)};
  if (plan.listenPort) own.push_back(is(field::localPort, plan.listenPort));
  condition app{field::appId};
  app.bytes = appId;
  own.push_back(app);
  add("the tunnel\u2019s own traffic", {serverOut, serverIn}, kOwnTraffic, true, own, true);

  // Every other resolver, on every interface, the Tarn adapter and the local
  // network included.
  add("DNS elsewhere", {layer::connect4, layer::connect6}, kOtherDns, false, dnsQuery());

  // The latency probe runs as the user, in our own program: TCP connects to
  // the server's port 443. Soft: the user's own firewall may stop it.
  add("the server\u2019s latency probe", {serverOut}, kAround, true,
      {is(field::protocol, kProtoTCP), to(plan.server), is(field::remotePort, 443), app});

  // Any program may bind the client's port, so requests go only to the
  // broadcast address; the answers may come from any server.
  add("DHCP", {layer::connect4}, kAround, true,
      {is(field::protocol, kProtoUDP), is(field::localPort, 68), is(field::remotePort, 67), to("255.255.255.255/32")});
  add("DHCP", {layer::accept4}, kAround, true,
      {is(field::protocol, kProtoUDP), is(field::localPort, 68), is(field::remotePort, 67)});
  // The servers' multicast groups out, a link-local server's answers in.
  add("DHCPv6", {layer::connect6}, kAround, true,
      {is(field::protocol, kProtoUDP), is(field::localPort, 546), is(field::remotePort, 547), to("ff02::1:2/128"),
       to("ff05::1:3/128")});
  add("DHCPv6", {layer::accept6}, kAround, true,
      {is(field::protocol, kProtoUDP), is(field::localPort, 546), is(field::remotePort, 547), to("fe80::/10")});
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
  std::string s = std::string(layerName(f.at)) + " " + std::to_string(f.weight) +
                  (!f.permit ? " block" : f.hard ? " permit hard" : " permit");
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

namespace {

// The engine's layers and condition fields (fwpmu.h of this MinGW lacks them).
const GUID kConnect4 = {0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
const GUID kConnect6 = {0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
const GUID kAccept4 = {0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
const GUID kAccept6 = {0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
const GUID kLocalInterface = {0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
const GUID kRemoteAddress = {0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
const GUID kProtocol = {0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
// The ICMP type rides in the local port's field, the code in the remote port's.
const GUID kLocalPort = {0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
const GUID kRemotePort = {0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
const GUID kAppId = {0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
const GUID kFlags = {0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};

constexpr UINT32 kClearActionRight = 0x00000008;  // FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT
// Our provider's and sublayer's keys, the same for every session: what a
// service that ended without lowering left is found, and removed, by them.
const GUID kProvider = {0x5d1c3a27, 0x8f4e, 0x4b0a, {0x9c, 0x61, 0x2e, 0x7d, 0x40, 0xb3, 0x18, 0xa5}};
const GUID kSublayer = {0x5d1c3a28, 0x8f4e, 0x4b0a, {0x9c, 0x61, 0x2e, 0x7d, 0x40, 0xb3, 0x18, 0xa5}};
constexpr DWORD kFilterNotFound = 0x80320003, kProviderNotFound = 0x80320005, kSublayerNotFound = 0x80320007;
wchar_t kName[] = L"Tarn";
wchar_t kDescription[] = L"Keeps traffic inside the tunnel while it is up";

const GUID& layerKey(layer l) {
  switch (l) {
    case layer::connect4: return kConnect4;
    case layer::connect6: return kConnect6;
    case layer::accept4: return kAccept4;
    case layer::accept6: return kAccept6;
  }
  return kConnect4;
}

const GUID& fieldKey(field f) {
  switch (f) {
    case field::localInterface: return kLocalInterface;
    case field::remoteAddress: return kRemoteAddress;
    case field::remotePort: return kRemotePort;
    case field::localPort:
    case field::icmpType: return kLocalPort;
    case field::protocol: return kProtocol;
    case field::appId: return kAppId;
    case field::flags: return kFlags;
  }
  return kFlags;
}

// The engine's errors are HRESULTs (0x8032xxxx) that FormatMessage may not know.
std::string engineError(DWORD rc) {
  std::string t = win::errorText(rc);
  if (t.rfind("error ", 0) == 0 && (rc & 0x80000000u)) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(rc));
    return std::string("error ") + hex;
  }
  return t;
}

// The engine's records come from MinGW's headers, not the SDK's: pinned to
// the sizes and offsets on x64 that the reference client checks for its own
// declarations (wireguard-windows, tunnel/firewall/types_windows_64.go).
static_assert(sizeof(FWP_BYTE_BLOB) == 16 && offsetof(FWP_BYTE_BLOB, data) == 8);
static_assert(sizeof(FWP_VALUE0) == 16 && offsetof(FWP_VALUE0, uint8) == 8);
static_assert(sizeof(FWP_CONDITION_VALUE0) == 16 && offsetof(FWP_CONDITION_VALUE0, uint8) == 8);
static_assert(sizeof(FWPM_DISPLAY_DATA0) == 16 && offsetof(FWPM_DISPLAY_DATA0, description) == 8);
static_assert(sizeof(FWP_V4_ADDR_AND_MASK) == 8 && offsetof(FWP_V4_ADDR_AND_MASK, mask) == 4);
static_assert(sizeof(FWP_V6_ADDR_AND_MASK) == 17 && offsetof(FWP_V6_ADDR_AND_MASK, prefixLength) == 16);
static_assert(sizeof(FWP_BYTE_ARRAY16) == 16);
static_assert(sizeof(FWPM_ACTION0) == 20 && offsetof(FWPM_ACTION0, filterType) == 4);
// The reference uses no ranges: two FWP_VALUE0 in a row, as the SDK's documentation declares it.
static_assert(sizeof(FWP_RANGE0) == 32 && offsetof(FWP_RANGE0, valueHigh) == 16);
static_assert(sizeof(FWPM_FILTER_CONDITION0) == 40);
static_assert(offsetof(FWPM_FILTER_CONDITION0, matchType) == 16 &&
              offsetof(FWPM_FILTER_CONDITION0, conditionValue) == 24);
static_assert(sizeof(FWPM_FILTER0) == 200);
static_assert(offsetof(FWPM_FILTER0, displayData) == 16 && offsetof(FWPM_FILTER0, flags) == 32);
static_assert(offsetof(FWPM_FILTER0, providerKey) == 40 && offsetof(FWPM_FILTER0, providerData) == 48);
static_assert(offsetof(FWPM_FILTER0, layerKey) == 64 && offsetof(FWPM_FILTER0, subLayerKey) == 80);
static_assert(offsetof(FWPM_FILTER0, weight) == 96 && offsetof(FWPM_FILTER0, numFilterConditions) == 112);
static_assert(offsetof(FWPM_FILTER0, filterCondition) == 120 && offsetof(FWPM_FILTER0, action) == 128);
static_assert(offsetof(FWPM_FILTER0, providerContextKey) == 152 && offsetof(FWPM_FILTER0, reserved) == 168);
static_assert(offsetof(FWPM_FILTER0, filterId) == 176 && offsetof(FWPM_FILTER0, effectiveWeight) == 184);
static_assert(sizeof(FWPM_SESSION0) == 72);
static_assert(offsetof(FWPM_SESSION0, displayData) == 16 && offsetof(FWPM_SESSION0, flags) == 32);
static_assert(offsetof(FWPM_SESSION0, txnWaitTimeoutInMSec) == 36 && offsetof(FWPM_SESSION0, processId) == 40);
static_assert(offsetof(FWPM_SESSION0, sid) == 48 && offsetof(FWPM_SESSION0, username) == 56);
static_assert(offsetof(FWPM_SESSION0, kernelMode) == 64);
static_assert(sizeof(FWPM_SUBLAYER0) == 72);
static_assert(offsetof(FWPM_SUBLAYER0, displayData) == 16 && offsetof(FWPM_SUBLAYER0, flags) == 32);
static_assert(offsetof(FWPM_SUBLAYER0, providerKey) == 40 && offsetof(FWPM_SUBLAYER0, providerData) == 48);
static_assert(offsetof(FWPM_SUBLAYER0, weight) == 64);
static_assert(sizeof(FWPM_PROVIDER0) == 64);
static_assert(offsetof(FWPM_PROVIDER0, displayData) == 16 && offsetof(FWPM_PROVIDER0, flags) == 32);
static_assert(offsetof(FWPM_PROVIDER0, providerData) == 40 && offsetof(FWPM_PROVIDER0, serviceName) == 56);

// One filter as the engine takes it, with the storage its pointers reach.
struct engineRow {
  FWPM_FILTER0 f{};
  std::vector<FWPM_FILTER_CONDITION0> conds;
  std::deque<UINT64> u64;
  std::deque<FWP_V4_ADDR_AND_MASK> v4;
  std::deque<FWP_V6_ADDR_AND_MASK> v6;
  std::deque<FWP_BYTE_ARRAY16> a16;
  std::deque<FWP_RANGE0> ranges;
  std::deque<FWP_BYTE_BLOB> blobs;
  std::wstring name;
};

void translate(const filter& in, const GUID& provider, const GUID& sublayer, engineRow& r) {
  r.name = win::widen(in.name);
  for (auto& c : in.when) {
    FWPM_FILTER_CONDITION0 e{};
    e.fieldKey = fieldKey(c.what);
    e.matchType = c.how == match::range         ? FWP_MATCH_RANGE
                  : c.how == match::flagsAllSet ? FWP_MATCH_FLAGS_ALL_SET
                                                : FWP_MATCH_EQUAL;
    auto& v = e.conditionValue;
    switch (c.what) {
      case field::localInterface:
        r.u64.push_back(c.num);
        v.type = FWP_UINT64;
        v.uint64 = &r.u64.back();
        break;
      case field::protocol:
        v.type = FWP_UINT8;
        v.uint8 = UINT8(c.num);
        break;
      case field::remotePort:
      case field::localPort:
        v.type = FWP_UINT16;
        v.uint16 = UINT16(c.num);
        break;
      case field::icmpType: {
        FWP_RANGE0 g{};
        g.valueLow.type = g.valueHigh.type = FWP_UINT16;
        g.valueLow.uint16 = UINT16(c.num);
        g.valueHigh.uint16 = UINT16(c.high);
        r.ranges.push_back(g);
        v.type = FWP_RANGE_TYPE;
        v.rangeValue = &r.ranges.back();
        break;
      }
      case field::flags:
        v.type = FWP_UINT32;
        v.uint32 = UINT32(c.num);
        break;
      case field::appId:
        r.blobs.push_back(FWP_BYTE_BLOB{UINT32(c.bytes.size()), const_cast<UINT8*>(c.bytes.data())});
        v.type = FWP_BYTE_BLOB_TYPE;
        v.byteBlob = &r.blobs.back();
        break;
      case field::remoteAddress: {
        const auto& a = c.addr.addr;
        if (!a.v6) {
          // IPv4 in host order, as the engine compares it.
          UINT32 host = UINT32(a.b[0]) << 24 | UINT32(a.b[1]) << 16 | UINT32(a.b[2]) << 8 | a.b[3];
          if (c.addr.bits == 32) {
            v.type = FWP_UINT32;
            v.uint32 = host;
          } else {
            UINT32 mask = c.addr.bits == 0 ? 0 : ~UINT32(0) << (32 - c.addr.bits);
            r.v4.push_back(FWP_V4_ADDR_AND_MASK{host & mask, mask});
            v.type = FWP_V4_ADDR_MASK;
            v.v4AddrMask = &r.v4.back();
          }
        } else if (c.addr.bits == 128) {
          r.a16.emplace_back();
          std::memcpy(r.a16.back().byteArray16, a.b.data(), 16);
          v.type = FWP_BYTE_ARRAY16_TYPE;
          v.byteArray16 = &r.a16.back();
        } else {
          r.v6.emplace_back();
          std::memcpy(r.v6.back().addr, a.b.data(), 16);
          r.v6.back().prefixLength = UINT8(c.addr.bits);
          v.type = FWP_V6_ADDR_MASK;
          v.v6AddrMask = &r.v6.back();
        }
        break;
      }
    }
    r.conds.push_back(e);
  }
  r.f.displayData.name = r.name.data();
  r.f.providerKey = const_cast<GUID*>(&provider);
  r.f.layerKey = layerKey(in.at);
  r.f.subLayerKey = sublayer;
  r.f.weight.type = FWP_UINT8;
  r.f.weight.uint8 = in.weight;
  r.f.numFilterConditions = UINT32(r.conds.size());
  r.f.filterCondition = r.conds.empty() ? nullptr : r.conds.data();
  r.f.action.type = in.permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
  // Our blocks are final: no sublayer below may permit what they stop. Our
  // permits leave other firewalls free to block, but for the hard ones.
  r.f.flags = !in.permit || in.hard ? kClearActionRight : 0;
}

}  // namespace

session::session(const win::fwpuclntFns& fns) : fns_(fns) {}

Error session::raise(const firewallPlan& plan) {
  // The tunnel core says "couldn’t raise the firewall: " before it.
  auto fail = [](const std::string& what) { return Error(what); };
  if (!fns_.missing.empty()) return fail(fns_.missing);

  // The engine's identity of this very program (the service runs from the
  // install folder, which only administrators can change).
  auto exe = sys::exePath();
  if (!exe) return fail("this program\u2019s path is unknown");
  FWP_BYTE_BLOB* blob = nullptr;
  if (DWORD rc = fns_.FwpmGetAppIdFromFileName0(exe->c_str(), &blob); rc != ERROR_SUCCESS || !blob)
    return fail("this program\u2019s identity: " + engineError(rc));
  std::vector<uint8_t> appId(blob->data, blob->data + blob->size);
  fns_.FwpmFreeMemory0(reinterpret_cast<void**>(&blob));

  std::vector<filter> filters = filtersFor(plan, appId);
  const bool fresh = engine_ == nullptr;
  HANDLE h = engine_;
  GUID provider = kProvider, sublayer = kSublayer;
  if (fresh)
    if (DWORD rc = openEngine(h); rc != ERROR_SUCCESS) return fail("the filtering engine: " + engineError(rc));
  if (DWORD rc = fns_.FwpmTransactionBegin0(h, 0); rc != ERROR_SUCCESS) {
    if (fresh) fns_.FwpmEngineClose0(h);
    return fail("the filtering engine\u2019s transaction: " + engineError(rc));
  }
  // Undoes this raise; an earlier set in force stays.
  auto abort = [&](const std::string& what, DWORD rc) {
    fns_.FwpmTransactionAbort0(h);
    if (fresh) fns_.FwpmEngineClose0(h);
    return fail(what + ": " + engineError(rc));
  };
  if (fresh) {
    // What an earlier service left under our keys goes in the same
    // transaction: there is no moment without a block.
    if (DWORD rc = clearOurs(h); rc != ERROR_SUCCESS) return abort("removing an earlier service\u2019s filters", rc);
    FWPM_PROVIDER0 p{};
    p.providerKey = provider;
    p.displayData.name = kName;
    p.displayData.description = kDescription;
    if (DWORD rc = fns_.FwpmProviderAdd0(h, &p, nullptr); rc != ERROR_SUCCESS) return abort("our provider", rc);
    FWPM_SUBLAYER0 sl{};
    sl.subLayerKey = sublayer;
    sl.displayData.name = kName;
    sl.displayData.description = kDescription;
    sl.providerKey = &provider;
    sl.weight = 0xFFFF;  // before every other sublayer
    if (DWORD rc = fns_.FwpmSubLayerAdd0(h, &sl, nullptr); rc != ERROR_SUCCESS) return abort("our sublayer", rc);
  } else {
    for (UINT64 id : ids_)
      if (DWORD rc = fns_.FwpmFilterDeleteById0(h, id); rc != ERROR_SUCCESS)
        return abort("removing the earlier filters", rc);
  }
  std::vector<uint64_t> ids;
  for (auto& f : filters) {
    engineRow row;
    translate(f, provider, sublayer, row);
    UINT64 id = 0;
    if (DWORD rc = fns_.FwpmFilterAdd0(h, &row.f, nullptr, &id); rc != ERROR_SUCCESS)
      return abort("the filter \u201c" + f.name + "\u201d (" + layerName(f.at) + ")", rc);
    ids.push_back(id);
  }
  if (DWORD rc = fns_.FwpmTransactionCommit0(h); rc != ERROR_SUCCESS) {
    // A failed commit has ended the transaction already.
    if (fresh) fns_.FwpmEngineClose0(h);
    return fail("committing the filters: " + engineError(rc));
  }
  engine_ = h;
  ids_ = std::move(ids);
  return {};
}

unsigned long session::openEngine(void*& h) {
  // Not dynamic: the filters outlive this process, so a service that dies
  // leaves the computer blocked, not open. Nor persistent: a restart of the
  // system lifts them.
  FWPM_SESSION0 s{};
  s.displayData.name = kName;
  s.displayData.description = kDescription;
  s.flags = 0;
  HANDLE e = nullptr;
  DWORD rc = fns_.FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &s, &e);
  if (rc == ERROR_SUCCESS) h = e;
  return rc;
}

unsigned long session::clearOurs(void* h) {
  // Every filter of our provider in the layers we use, whichever process added it.
  std::vector<UINT64> ids;
  for (layer l : {layer::connect4, layer::connect6, layer::accept4, layer::accept6}) {
    GUID provider = kProvider;
    FWPM_FILTER_ENUM_TEMPLATE0 t{};
    t.providerKey = &provider;
    t.layerKey = layerKey(l);
    t.enumType = FWP_FILTER_ENUM_OVERLAPPING;
    t.actionMask = 0xFFFFFFFF;
    HANDLE en = nullptr;
    if (DWORD rc = fns_.FwpmFilterCreateEnumHandle0(h, &t, &en); rc != ERROR_SUCCESS) return rc;
    DWORD rc = ERROR_SUCCESS;
    for (;;) {
      FWPM_FILTER0** got = nullptr;
      UINT32 n = 0;
      rc = fns_.FwpmFilterEnum0(h, en, 256, &got, &n);
      if (rc != ERROR_SUCCESS) break;
      for (UINT32 i = 0; i < n; i++)
        if (got[i]) ids.push_back(got[i]->filterId);
      if (got) fns_.FwpmFreeMemory0(reinterpret_cast<void**>(&got));
      if (n < 256) break;
    }
    fns_.FwpmFilterDestroyEnumHandle0(h, en);
    if (rc != ERROR_SUCCESS) return rc;
  }
  for (UINT64 id : ids)
    if (DWORD rc = fns_.FwpmFilterDeleteById0(h, id); rc != ERROR_SUCCESS && rc != kFilterNotFound) return rc;
  if (DWORD rc = fns_.FwpmSubLayerDeleteByKey0(h, &kSublayer); rc != ERROR_SUCCESS && rc != kSublayerNotFound) return rc;
  if (DWORD rc = fns_.FwpmProviderDeleteByKey0(h, &kProvider); rc != ERROR_SUCCESS && rc != kProviderNotFound) return rc;
  return ERROR_SUCCESS;
}

void session::lower() {
  if (!fns_.missing.empty()) return;
  // Also with no set of our own: then it is one an ended service left.
  HANDLE h = engine_;
  if (!h && openEngine(h) != ERROR_SUCCESS) return;
  if (fns_.FwpmTransactionBegin0(h, 0) == ERROR_SUCCESS) {
    if (clearOurs(h) == ERROR_SUCCESS) fns_.FwpmTransactionCommit0(h);
    else fns_.FwpmTransactionAbort0(h);
  }
  fns_.FwpmEngineClose0(h);
  engine_ = nullptr;
  ids_.clear();
}

}  // namespace heron::wfp
