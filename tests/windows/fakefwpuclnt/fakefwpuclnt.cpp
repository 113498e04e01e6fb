// A stand-in for the filtering engine's client (fwpuclnt.dll), for the whole
// connect under Wine, whose own refuses to open the engine. It keeps the
// engine's objects in this process the way the engine keeps them: engines,
// dynamic sessions whose objects go when they close (and others' that stay,
// for this process's life, after they close), one write transaction
// at a time (adds kept on commit, dropped on abort), keys that must not stand
// already, filters only under providers and sublayers that exist, and the
// layers' condition types. What it refuses, it refuses with the engine's
// error, so the program's handling of a refusal runs too.
//
// HERON_FAKE_FWP_LOG=<full path>: every call appends one line there, and
// <path>.state holds what is in force now, rewritten whole (temp file, then
// rename) whenever that changes:
//   {"pid", "engines", "providers": [...], "sublayers": [...],
//    "filters": [{"id", "name", "layer", "sublayer", "provider", "weight",
//                 "action", "flags": [...], "conditions": [{"field", "match",
//                 "value"}]}]}
// Condition values are text: "17", "198.51.100.7", "10.0.0.0/8", "fe80::/10",
// "0x6008000000000" (an interface LUID or flags), "133-137" (a range), and an
// app id as the device path it holds. A process that ends without unloading
// us leaves its last state behind; "pid" says whose it was.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <fwpmu.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/windows/wide.h"

using nlohmann::json;

namespace {

// Sizes from the engine's documentation (x64), so a header that differs shows.
static_assert(sizeof(FWPM_FILTER0) == 200 && offsetof(FWPM_FILTER0, filterCondition) == 120);
static_assert(sizeof(FWPM_FILTER_CONDITION0) == 40 && sizeof(FWP_CONDITION_VALUE0) == 16);
static_assert(sizeof(FWPM_SESSION0) == 72 && sizeof(FWPM_PROVIDER0) == 64 && sizeof(FWPM_SUBLAYER0) == 72);
static_assert(sizeof(FWP_RANGE0) == 32 && sizeof(FWP_V6_ADDR_AND_MASK) == 17);

// The SDK's values that this MinGW's headers lack.
constexpr UINT32 kSessionDynamic = 0x1;      // FWPM_SESSION_FLAG_DYNAMIC
constexpr UINT32 kSessionReserved = 0x10000000;
constexpr UINT32 kProviderPersistent = 0x1;  // FWPM_PROVIDER_FLAG_PERSISTENT
constexpr UINT32 kProviderDisabled = 0x10;
constexpr UINT32 kSublayerPersistent = 0x1;  // FWPM_SUBLAYER_FLAG_PERSISTENT
constexpr UINT32 kTxnReadOnly = 0x1;         // FWPM_TXN_READ_ONLY
constexpr int kMatchPrefix = 11, kMatchNotPrefix = 12, kMatchMax = 13;
constexpr UINT32 kFilterPersistent = 0x1, kFilterBoottime = 0x2, kFilterProviderContext = 0x4;
const char* const kFilterFlags[] = {
    "FWPM_FILTER_FLAG_PERSISTENT",         "FWPM_FILTER_FLAG_BOOTTIME",
    "FWPM_FILTER_FLAG_HAS_PROVIDER_CONTEXT", "FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT",
    "FWPM_FILTER_FLAG_PERMIT_IF_CALLOUT_UNREGISTERED", "FWPM_FILTER_FLAG_DISABLED",
    "FWPM_FILTER_FLAG_INDEXED",            "FWPM_FILTER_FLAG_HAS_SECURITY_REALM_PROVIDER_CONTEXT",
    "FWPM_FILTER_FLAG_SYSTEMOS_ONLY",      "FWPM_FILTER_FLAG_GAMEOS_ONLY",
    "FWPM_FILTER_FLAG_SILENT_MODE",        "FWPM_FILTER_FLAG_IPSEC_NO_ACQUIRE_INITIATE",
};
constexpr UINT32 kFilterKnown = (1u << std::size(kFilterFlags)) - 1;

// The engine's own sublayer, which a null key also names.
const GUID kUniversal = {0xeebecc03, 0xced4, 0x4380, {0x81, 0x9a, 0x27, 0x34, 0x39, 0x7b, 0x2b, 0x74}};

struct layerInfo {
  GUID key;
  const char* name;
  bool v6;
};
const layerInfo kLayers[] = {
    {{0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}}, "FWPM_LAYER_ALE_AUTH_CONNECT_V4", false},
    {{0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}}, "FWPM_LAYER_ALE_AUTH_CONNECT_V6", true},
    {{0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}}, "FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4",
     false},
    {{0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}}, "FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6",
     true},
};

// What a field holds; its data type follows (addresses by the layer's family).
enum class kind { luid, address, port, protocol, appId, userId, flags };
struct fieldInfo {
  GUID key;
  const char* name;
  kind k;
};
// Every one of these is available at all four ALE layers above. The ICMP
// type and code are the local and remote port's fields under other names.
const fieldInfo kFields[] = {
    {{0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}}, "FWPM_CONDITION_IP_LOCAL_INTERFACE",
     kind::luid},
    {{0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}}, "FWPM_CONDITION_IP_REMOTE_ADDRESS",
     kind::address},
    {{0xd9ee00de, 0xc1ef, 0x4617, {0xbf, 0xe3, 0xff, 0xd8, 0xf5, 0xa0, 0x89, 0x57}}, "FWPM_CONDITION_IP_LOCAL_ADDRESS",
     kind::address},
    {{0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}}, "FWPM_CONDITION_IP_PROTOCOL",
     kind::protocol},
    {{0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}}, "FWPM_CONDITION_IP_LOCAL_PORT",
     kind::port},
    {{0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}}, "FWPM_CONDITION_IP_REMOTE_PORT",
     kind::port},
    {{0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}}, "FWPM_CONDITION_ALE_APP_ID",
     kind::appId},
    {{0xaf043a0a, 0xb34d, 0x4f86, {0x97, 0x9c, 0xc9, 0x03, 0x71, 0xaf, 0x6e, 0x66}}, "FWPM_CONDITION_ALE_USER_ID",
     kind::userId},
    {{0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}}, "FWPM_CONDITION_FLAGS", kind::flags},
};

const char* const kMatchNames[] = {
    "FWP_MATCH_EQUAL",       "FWP_MATCH_GREATER",          "FWP_MATCH_LESS",           "FWP_MATCH_GREATER_OR_EQUAL",
    "FWP_MATCH_LESS_OR_EQUAL", "FWP_MATCH_RANGE",          "FWP_MATCH_FLAGS_ALL_SET",  "FWP_MATCH_FLAGS_ANY_SET",
    "FWP_MATCH_FLAGS_NONE_SET", "FWP_MATCH_EQUAL_CASE_INSENSITIVE", "FWP_MATCH_NOT_EQUAL", "FWP_MATCH_PREFIX",
    "FWP_MATCH_NOT_PREFIX",
};
static_assert(std::size(kMatchNames) == kMatchMax);

std::string errorName(DWORD rc) {
  struct named {
    DWORD rc;
    const char* name;
  };
  static const named names[] = {
      {DWORD(FWP_E_FILTER_NOT_FOUND), "FWP_E_FILTER_NOT_FOUND"},
      {DWORD(FWP_E_LAYER_NOT_FOUND), "FWP_E_LAYER_NOT_FOUND"},
      {DWORD(FWP_E_PROVIDER_NOT_FOUND), "FWP_E_PROVIDER_NOT_FOUND"},
      {DWORD(FWP_E_PROVIDER_CONTEXT_NOT_FOUND), "FWP_E_PROVIDER_CONTEXT_NOT_FOUND"},
      {DWORD(FWP_E_SUBLAYER_NOT_FOUND), "FWP_E_SUBLAYER_NOT_FOUND"},
      {DWORD(FWP_E_CONDITION_NOT_FOUND), "FWP_E_CONDITION_NOT_FOUND"},
      {DWORD(FWP_E_ALREADY_EXISTS), "FWP_E_ALREADY_EXISTS"},
      {DWORD(FWP_E_DYNAMIC_SESSION_IN_PROGRESS), "FWP_E_DYNAMIC_SESSION_IN_PROGRESS"},
      {DWORD(FWP_E_NO_TXN_IN_PROGRESS), "FWP_E_NO_TXN_IN_PROGRESS"},
      {DWORD(FWP_E_TXN_IN_PROGRESS), "FWP_E_TXN_IN_PROGRESS"},
      {DWORD(FWP_E_INCOMPATIBLE_TXN), "FWP_E_INCOMPATIBLE_TXN"},
      {DWORD(FWP_E_TIMEOUT), "FWP_E_TIMEOUT"},
      {DWORD(FWP_E_LIFETIME_MISMATCH), "FWP_E_LIFETIME_MISMATCH"},
      {DWORD(FWP_E_NULL_POINTER), "FWP_E_NULL_POINTER"},
      {DWORD(FWP_E_INVALID_ENUMERATOR), "FWP_E_INVALID_ENUMERATOR"},
      {DWORD(FWP_E_INVALID_FLAGS), "FWP_E_INVALID_FLAGS"},
      {DWORD(FWP_E_INVALID_NET_MASK), "FWP_E_INVALID_NET_MASK"},
      {DWORD(FWP_E_INVALID_RANGE), "FWP_E_INVALID_RANGE"},
      {DWORD(FWP_E_NULL_DISPLAY_NAME), "FWP_E_NULL_DISPLAY_NAME"},
      {DWORD(FWP_E_INVALID_ACTION_TYPE), "FWP_E_INVALID_ACTION_TYPE"},
      {DWORD(FWP_E_INVALID_WEIGHT), "FWP_E_INVALID_WEIGHT"},
      {DWORD(FWP_E_MATCH_TYPE_MISMATCH), "FWP_E_MATCH_TYPE_MISMATCH"},
      {DWORD(FWP_E_TYPE_MISMATCH), "FWP_E_TYPE_MISMATCH"},
      {DWORD(ERROR_INVALID_PARAMETER), "ERROR_INVALID_PARAMETER"},
      {DWORD(ERROR_INVALID_HANDLE), "ERROR_INVALID_HANDLE"},
  };
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(rc));
  for (auto& n : names)
    if (n.rc == rc) return std::string(n.name) + " (" + hex + ")";
  return hex;
}

std::string guidText(const GUID& g) {
  char b[40];
  std::snprintf(b, sizeof b, "{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", static_cast<unsigned long>(g.Data1),
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return b;
}

std::string hexText(UINT64 v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

std::string nameText(const wchar_t* w) { return w ? heron::win::narrow(w) : std::string(); }

// ---- what the engine holds

struct provider {
  GUID key;
  std::string name;
  UINT32 flags;
  UINT64 owner;  // the engine that added it
  bool dynamic;  // goes when that engine closes
};
struct sublayer {
  GUID key;
  std::string name;
  std::optional<GUID> provider;
  UINT16 weight, flags;
  UINT64 owner;
  bool dynamic;
};
struct condition {
  std::string field, match, value;
};
struct filter {
  UINT64 id;
  GUID key;
  std::string name, layer, action;
  GUID sublayer;
  std::optional<GUID> provider;
  json weight;  // null: the engine's choice
  std::vector<std::string> flags;
  std::vector<condition> conditions;
  UINT64 owner;
  bool dynamic;
};
struct objects {
  std::vector<provider> providers;
  std::vector<sublayer> sublayers;
  std::map<UINT64, filter> filters;
};
struct engine {
  bool dynamic;
  DWORD waitMs;
  bool txn = false, readOnly = false;
};

struct world {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE txnEnded = CONDITION_VARIABLE_INIT;
  std::map<UINT64, engine> engines;  // by handle value
  UINT64 nextHandle = 0xf1000, nextId = 70000;
  UINT64 writer = 0;  // the engine whose write transaction is open
  objects now, before;  // before: as at the open transaction's start
  std::wstring logPath;
  HANDLE log = INVALID_HANDLE_VALUE;
};
// Never destroyed: the process's end reaches DllMain after static destructors may have run.
world& w = *new world;

struct locked {
  locked() { AcquireSRWLockExclusive(&w.lock); }
  ~locked() { ReleaseSRWLockExclusive(&w.lock); }
};

// ---- the record

// The log's path, when it is a full one (a drive's or a share's).
std::wstring wantedLog() {
  wchar_t buf[1024];
  DWORD n = GetEnvironmentVariableW(L"HERON_FAKE_FWP_LOG", buf, DWORD(std::size(buf)));
  if (n == 0 || n >= std::size(buf)) return {};
  std::wstring p(buf, n);
  bool drive = p.size() > 3 && p[1] == L':' && p[2] == L'\\';
  bool share = p.size() > 2 && p[0] == L'\\' && p[1] == L'\\';
  return drive || share ? p : std::wstring();
}

// Read at every call, so a test may point it elsewhere between cases.
bool logOpen() {
  std::wstring p = wantedLog();
  if (p != w.logPath) {
    if (w.log != INVALID_HANDLE_VALUE) CloseHandle(w.log);
    w.log = INVALID_HANDLE_VALUE;
    w.logPath = p;
    if (!p.empty())
      w.log = CreateFileW(p.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  return w.log != INVALID_HANDLE_VALUE;
}

void record(std::string line) {
  if (!logOpen()) return;
  line += '\n';
  DWORD n = 0;
  WriteFile(w.log, line.data(), DWORD(line.size()), &n, nullptr);
}

json conditionsJson(const std::vector<condition>& cs) {
  json a = json::array();
  for (auto& c : cs) a.push_back({{"field", c.field}, {"match", c.match}, {"value", c.value}});
  return a;
}

json optionalGuid(const std::optional<GUID>& g) { return g ? json(guidText(*g)) : json(nullptr); }

// What is in force: the objects as committed (state is only written while no
// write transaction is open).
void writeState() {
  if (!logOpen()) return;
  json s = {{"pid", GetCurrentProcessId()}, {"engines", w.engines.size()}};
  json& ps = s["providers"] = json::array();
  for (auto& p : w.now.providers)
    ps.push_back({{"key", guidText(p.key)}, {"name", p.name}, {"flags", p.flags}, {"dynamic", p.dynamic}});
  json& ss = s["sublayers"] = json::array();
  for (auto& l : w.now.sublayers)
    ss.push_back({{"key", guidText(l.key)},
                  {"name", l.name},
                  {"provider", optionalGuid(l.provider)},
                  {"weight", l.weight},
                  {"flags", l.flags},
                  {"dynamic", l.dynamic}});
  json& fs = s["filters"] = json::array();
  for (auto& [id, f] : w.now.filters)
    fs.push_back({{"id", id},
                  {"key", guidText(f.key)},
                  {"name", f.name},
                  {"layer", f.layer},
                  {"sublayer", guidText(f.sublayer)},
                  {"provider", optionalGuid(f.provider)},
                  {"weight", f.weight},
                  {"action", f.action},
                  {"flags", f.flags},
                  {"conditions", conditionsJson(f.conditions)},
                  {"dynamic", f.dynamic}});
  std::string text = s.dump(1) + "\n";
  std::wstring final = w.logPath + L".state";
  std::wstring tmp = final + L"." + std::to_wstring(GetCurrentProcessId()) + L".tmp";
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD n = 0;
  BOOL ok = WriteFile(h, text.data(), DWORD(text.size()), &n, nullptr) && n == text.size();
  CloseHandle(h);
  if (!ok || !MoveFileExW(tmp.c_str(), final.c_str(), MOVEFILE_REPLACE_EXISTING)) DeleteFileW(tmp.c_str());
}

// ---- engines and transactions

engine* find(HANDLE h) {
  auto it = w.engines.find(reinterpret_cast<UINT64>(h));
  return it == w.engines.end() ? nullptr : &it->second;
}

// A write outside this engine's own transaction waits, as the engine makes
// it wait, for another engine's transaction to end. implicit: the write is
// its own transaction, in force at once.
DWORD mayWrite(HANDLE h, engine& e, bool& implicit) {
  const UINT64 id = reinterpret_cast<UINT64>(h);
  if (e.txn) {
    implicit = false;
    return e.readOnly ? DWORD(FWP_E_INCOMPATIBLE_TXN) : ERROR_SUCCESS;
  }
  ULONGLONG until = GetTickCount64() + e.waitMs;
  while (w.writer != 0 && w.writer != id) {
    ULONGLONG t = GetTickCount64();
    if (t >= until || !SleepConditionVariableSRW(&w.txnEnded, &w.lock, DWORD(until - t), 0)) {
      if (w.writer != 0) return DWORD(FWP_E_TIMEOUT);
    }
  }
  implicit = true;
  return ERROR_SUCCESS;
}

void endTxn(engine& e, bool keep) {
  if (!e.readOnly) {
    if (!keep) w.now = w.before;
    w.before = {};
    w.writer = 0;
    WakeAllConditionVariable(&w.txnEnded);
  }
  e.txn = e.readOnly = false;
}

// Removes what a closing dynamic session added; gives how many filters went.
size_t dropOwned(UINT64 owner) {
  size_t n = std::erase_if(w.now.filters, [&](auto& kv) { return kv.second.owner == owner && kv.second.dynamic; });
  std::erase_if(w.now.sublayers, [&](auto& l) { return l.owner == owner && l.dynamic; });
  std::erase_if(w.now.providers, [&](auto& p) { return p.owner == owner && p.dynamic; });
  return n;
}

const provider* findProvider(const GUID& k) {
  for (auto& p : w.now.providers)
    if (IsEqualGUID(p.key, k)) return &p;
  return nullptr;
}
const sublayer* findSublayer(const GUID& k) {
  for (auto& l : w.now.sublayers)
    if (IsEqualGUID(l.key, k)) return &l;
  return nullptr;
}

// ---- conditions

bool isInteger(FWP_DATA_TYPE t) { return t >= FWP_UINT8 && t <= FWP_UINT64; }

FWP_DATA_TYPE typeOf(kind k, bool v6) {
  switch (k) {
    case kind::luid: return FWP_UINT64;
    case kind::address: return v6 ? FWP_BYTE_ARRAY16_TYPE : FWP_UINT32;
    case kind::port: return FWP_UINT16;
    case kind::protocol: return FWP_UINT8;
    case kind::appId: return FWP_BYTE_BLOB_TYPE;
    case kind::userId: return FWP_SECURITY_DESCRIPTOR_TYPE;
    case kind::flags: return FWP_UINT32;
  }
  return FWP_EMPTY;
}

std::string v4Text(UINT32 host) {
  char b[20];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u", host >> 24, (host >> 16) & 255, (host >> 8) & 255, host & 255);
  return b;
}

std::string v6Text(const UINT8* a) {
  char b[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, a, b, sizeof b);
  return b;
}

// An app id is the program's device path in UTF-16 with its terminating null.
std::string blobText(const FWP_BYTE_BLOB& b) {
  if (b.size % 2 == 0) {
    std::wstring s(reinterpret_cast<const wchar_t*>(b.data), b.size / 2);
    while (!s.empty() && s.back() == L'\0') s.pop_back();
    return heron::win::narrow(s);
  }
  std::string s = "0x";
  char h[4];
  for (UINT32 i = 0; i < b.size; i++) std::snprintf(h, sizeof h, "%02x", b.data[i]), s += h;
  return s;
}

// One value of the field's own type (a range's ends too) as text; empty with
// why set when the engine would refuse it.
std::string scalarText(kind k, FWP_DATA_TYPE t, const FWP_VALUE0& v, DWORD& rc) {
  auto nul = [&](const void* p) {
    if (!p) rc = DWORD(FWP_E_NULL_POINTER);
    return !p;
  };
  switch (t) {
    case FWP_UINT8: return std::to_string(v.uint8);
    case FWP_UINT16: return std::to_string(v.uint16);
    case FWP_UINT32: return k == kind::address ? v4Text(v.uint32) : k == kind::flags ? hexText(v.uint32) : std::to_string(v.uint32);
    case FWP_UINT64: return nul(v.uint64) ? "" : hexText(*v.uint64);
    case FWP_BYTE_ARRAY16_TYPE: return nul(v.byteArray16) ? "" : v6Text(v.byteArray16->byteArray16);
    case FWP_BYTE_BLOB_TYPE:
      if (nul(v.byteBlob) || (v.byteBlob->size && nul(v.byteBlob->data))) return "";
      return blobText(*v.byteBlob);
    case FWP_SECURITY_DESCRIPTOR_TYPE:
      if (nul(v.sd) || (v.sd->size && nul(v.sd->data))) return "";
      return "security descriptor of " + std::to_string(v.sd->size) + " bytes";
    default: rc = DWORD(FWP_E_TYPE_MISMATCH); return "";
  }
}

UINT64 scalarNumber(FWP_DATA_TYPE t, const FWP_VALUE0& v) {
  switch (t) {
    case FWP_UINT8: return v.uint8;
    case FWP_UINT16: return v.uint16;
    case FWP_UINT32: return v.uint32;
    case FWP_UINT64: return *v.uint64;
    default: return 0;
  }
}

// Checks one condition as the engine does at a layer of this family; gives
// the engine's error and a reason for the log.
DWORD readCondition(const FWPM_FILTER_CONDITION0& c, bool v6, condition& out, std::string& why) {
  const fieldInfo* f = nullptr;
  for (auto& x : kFields)
    if (IsEqualGUID(x.key, c.fieldKey)) f = &x;
  if (!f) {
    why = "field " + guidText(c.fieldKey) + " is not one of this layer's";
    return DWORD(FWP_E_CONDITION_NOT_FOUND);
  }
  out.field = f->name;
  if (int(c.matchType) < 0 || int(c.matchType) >= kMatchMax) {
    why = out.field + ": match type " + std::to_string(int(c.matchType));
    return DWORD(FWP_E_INVALID_ENUMERATOR);
  }
  out.match = kMatchNames[c.matchType];
  const FWP_DATA_TYPE want = typeOf(f->k, v6);
  const auto& v = c.conditionValue;
  auto mismatch = [&](DWORD rc, const std::string& what) {
    why = out.field + " " + out.match + ": " + what;
    return rc;
  };
  const int m = c.matchType;
  DWORD rc = ERROR_SUCCESS;
  if (m == FWP_MATCH_RANGE) {
    if (v.type != FWP_RANGE_TYPE) return mismatch(DWORD(FWP_E_MATCH_TYPE_MISMATCH), "a range needs FWP_RANGE_TYPE");
    if (!v.rangeValue) return mismatch(DWORD(FWP_E_NULL_POINTER), "no range");
    const auto& r = *v.rangeValue;
    if (r.valueLow.type != want || r.valueHigh.type != want || !isInteger(want))
      return mismatch(DWORD(FWP_E_TYPE_MISMATCH), "the range's ends are not of the field's type " + std::to_string(want));
    std::string lo = scalarText(f->k, want, r.valueLow, rc), hi = scalarText(f->k, want, r.valueHigh, rc);
    if (rc != ERROR_SUCCESS) return mismatch(rc, "the range's ends");
    if (scalarNumber(want, r.valueLow) > scalarNumber(want, r.valueHigh))
      return mismatch(DWORD(FWP_E_INVALID_RANGE), lo + " above " + hi);
    out.value = lo + "-" + hi;
    return ERROR_SUCCESS;
  }
  if (v.type == FWP_RANGE_TYPE) return mismatch(DWORD(FWP_E_MATCH_TYPE_MISMATCH), "a range needs FWP_MATCH_RANGE");
  // An address field also takes an address and mask of its family, to be equal or not.
  if (f->k == kind::address && v.type == (v6 ? FWP_V6_ADDR_MASK : FWP_V4_ADDR_MASK)) {
    if (m != FWP_MATCH_EQUAL && m != FWP_MATCH_NOT_EQUAL)
      return mismatch(DWORD(FWP_E_MATCH_TYPE_MISMATCH), "an address and mask is equal or not");
    if (!v6) {
      if (!v.v4AddrMask) return mismatch(DWORD(FWP_E_NULL_POINTER), "no address");
      UINT32 mask = v.v4AddrMask->mask, bits = 0;
      while (bits < 32 && (mask & (0x80000000u >> bits))) bits++;
      if (bits < 32 && (mask << bits) != 0) return mismatch(DWORD(FWP_E_INVALID_NET_MASK), hexText(mask));
      out.value = v4Text(v.v4AddrMask->addr) + "/" + std::to_string(bits);
    } else {
      if (!v.v6AddrMask) return mismatch(DWORD(FWP_E_NULL_POINTER), "no address");
      if (v.v6AddrMask->prefixLength > 128)
        return mismatch(DWORD(FWP_E_INVALID_NET_MASK), "prefix length " + std::to_string(v.v6AddrMask->prefixLength));
      out.value = v6Text(v.v6AddrMask->addr) + "/" + std::to_string(v.v6AddrMask->prefixLength);
    }
    return ERROR_SUCCESS;
  }
  if (v.type != want)
    return mismatch(DWORD(FWP_E_TYPE_MISMATCH),
                    "value type " + std::to_string(int(v.type)) + ", the field takes " + std::to_string(int(want)));
  const bool ordered = m >= FWP_MATCH_GREATER && m <= FWP_MATCH_LESS_OR_EQUAL;
  const bool bits = m >= FWP_MATCH_FLAGS_ALL_SET && m <= FWP_MATCH_FLAGS_NONE_SET;
  const bool prefix = m == kMatchPrefix || m == kMatchNotPrefix;
  if (m == FWP_MATCH_EQUAL_CASE_INSENSITIVE || ((ordered || bits) && !isInteger(want)) ||
      (prefix && want != FWP_BYTE_BLOB_TYPE) || (want == FWP_SECURITY_DESCRIPTOR_TYPE && m != FWP_MATCH_EQUAL))
    return mismatch(DWORD(FWP_E_MATCH_TYPE_MISMATCH), "not for value type " + std::to_string(int(want)));
  FWP_VALUE0 scalar;
  static_assert(sizeof scalar == sizeof v);
  std::memcpy(&scalar, &v, sizeof v);
  out.value = scalarText(f->k, want, scalar, rc);
  if (rc != ERROR_SUCCESS) return mismatch(rc, "the value");
  return ERROR_SUCCESS;
}

const char* actionName(UINT32 t) {
  switch (t) {
    case FWP_ACTION_BLOCK: return "FWP_ACTION_BLOCK";
    case FWP_ACTION_PERMIT: return "FWP_ACTION_PERMIT";
    case FWP_ACTION_CALLOUT_TERMINATING: return "FWP_ACTION_CALLOUT_TERMINATING";
    case FWP_ACTION_CALLOUT_INSPECTION: return "FWP_ACTION_CALLOUT_INSPECTION";
    case FWP_ACTION_CALLOUT_UNKNOWN: return "FWP_ACTION_CALLOUT_UNKNOWN";
  }
  return nullptr;
}

// Checks a filter as the engine does and fills the record; the engine's error otherwise.
DWORD readFilter(const FWPM_FILTER0& in, const engine& e, filter& f, std::string& why) {
  if (!in.displayData.name) return DWORD(FWP_E_NULL_DISPLAY_NAME);
  f.name = nameText(in.displayData.name);
  if (in.flags & ~kFilterKnown) {
    why = "flags " + hexText(in.flags);
    return DWORD(FWP_E_INVALID_FLAGS);
  }
  if (e.dynamic && (in.flags & (kFilterPersistent | kFilterBoottime))) return DWORD(FWP_E_DYNAMIC_SESSION_IN_PROGRESS);
  for (size_t i = 0; i < std::size(kFilterFlags); i++)
    if (in.flags & (1u << i)) f.flags.push_back(kFilterFlags[i]);
  // No provider contexts can be added here, so none can be named.
  if (in.flags & kFilterProviderContext) return DWORD(FWP_E_PROVIDER_CONTEXT_NOT_FOUND);
  const layerInfo* l = nullptr;
  for (auto& x : kLayers)
    if (IsEqualGUID(x.key, in.layerKey)) l = &x;
  if (!l) {
    why = "layer " + guidText(in.layerKey);
    return DWORD(FWP_E_LAYER_NOT_FOUND);
  }
  f.layer = l->name;
  if (in.providerKey) {
    const provider* p = findProvider(*in.providerKey);
    if (!p) {
      why = "provider " + guidText(*in.providerKey);
      return DWORD(FWP_E_PROVIDER_NOT_FOUND);
    }
    if ((in.flags & kFilterPersistent) && !(p->flags & kProviderPersistent)) return DWORD(FWP_E_LIFETIME_MISMATCH);
    f.provider = *in.providerKey;
  }
  f.sublayer = IsEqualGUID(in.subLayerKey, GUID_NULL) ? kUniversal : in.subLayerKey;
  if (!IsEqualGUID(f.sublayer, kUniversal)) {
    const sublayer* s = findSublayer(f.sublayer);
    if (!s) {
      why = "sublayer " + guidText(f.sublayer);
      return DWORD(FWP_E_SUBLAYER_NOT_FOUND);
    }
    if ((in.flags & kFilterPersistent) && !(s->flags & kSublayerPersistent)) return DWORD(FWP_E_LIFETIME_MISMATCH);
  }
  switch (in.weight.type) {
    case FWP_EMPTY: f.weight = nullptr; break;
    case FWP_UINT8:
      if (in.weight.uint8 > 15) {
        why = "weight range " + std::to_string(in.weight.uint8) + " (0-15)";
        return DWORD(FWP_E_INVALID_WEIGHT);
      }
      f.weight = in.weight.uint8;
      break;
    case FWP_UINT64:
      if (!in.weight.uint64) return DWORD(FWP_E_NULL_POINTER);
      f.weight = *in.weight.uint64;
      break;
    default: why = "weight of type " + std::to_string(int(in.weight.type)); return DWORD(FWP_E_INVALID_WEIGHT);
  }
  const char* action = actionName(in.action.type);
  if (!action) {
    why = "action " + hexText(in.action.type);
    return DWORD(FWP_E_INVALID_ACTION_TYPE);
  }
  f.action = action;
  if (in.action.type & FWP_ACTION_FLAG_CALLOUT) f.action += " " + guidText(in.action.calloutKey);
  if (in.numFilterConditions && !in.filterCondition) return DWORD(FWP_E_NULL_POINTER);
  for (UINT32 i = 0; i < in.numFilterConditions; i++) {
    condition c;
    if (DWORD rc = readCondition(in.filterCondition[i], l->v6, c, why); rc != ERROR_SUCCESS) {
      why = "condition " + std::to_string(i) + ": " + why;
      return rc;
    }
    f.conditions.push_back(std::move(c));
  }
  return ERROR_SUCCESS;
}

std::string filterLine(const filter& f) {
  std::string s = "id=" + std::to_string(f.id) + " layer=" + f.layer + " sublayer=" + guidText(f.sublayer) +
                  " provider=" + (f.provider ? guidText(*f.provider) : "none") + " weight=" +
                  (f.weight.is_null() ? "auto" : f.weight.dump()) + " action=" + f.action + " flags=";
  for (size_t i = 0; i < f.flags.size(); i++) s += (i ? "|" : "") + f.flags[i];
  if (f.flags.empty()) s += "0";
  s += " name=" + json(f.name).dump() + " conditions:";
  for (auto& c : f.conditions) s += " [" + c.field + " " + c.match + " " + c.value + "]";
  if (f.conditions.empty()) s += " none";
  return s;
}

// The device form of a full path, as the engine names a program.
std::optional<std::wstring> devicePath(const std::wstring& full) {
  std::wstring p = full;
  if (p.rfind(L"\\\\?\\UNC\\", 0) == 0) p = L"\\\\" + p.substr(8);
  else if (p.rfind(L"\\\\?\\", 0) == 0) p = p.substr(4);
  // Wine has no volumes: each drive letter stands for a fixed one (C: is the third).
  wchar_t d = towlower(p.size() > 2 ? p[0] : 0);
  if (d >= L'a' && d <= L'z' && p[1] == L':' && p[2] == L'\\')
    return L"\\device\\harddiskvolume" + std::to_wstring(d - L'a' + 1) + p.substr(2);
  if (p.rfind(L"\\\\", 0) == 0 && p.size() > 2 && p[2] != L'.' && p[2] != L'?') return L"\\device\\mup" + p.substr(1);
  return std::nullopt;
}

std::wstring lower(const std::wstring& s) {
  std::wstring out(s);
  if (!out.empty())
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, s.data(), int(s.size()), out.data(), int(out.size()), nullptr,
                  nullptr, 0);
  return out;
}

}  // namespace

extern "C" {

__declspec(dllexport) DWORD WINAPI FwpmEngineOpen0(const wchar_t* serverName, UINT32 authnService,
                                                  SEC_WINNT_AUTH_IDENTITY_W* authIdentity, const FWPM_SESSION0* session,
                                                  HANDLE* engineHandle) {
  (void)authIdentity;
  locked l;
  DWORD rc = ERROR_SUCCESS;
  std::string why;
  const UINT32 flags = session ? session->flags : 0;
  // Only this machine's engine, by the two services it takes.
  if (serverName || !engineHandle || (authnService != RPC_C_AUTHN_WINNT && authnService != RPC_C_AUTHN_DEFAULT)) {
    rc = ERROR_INVALID_PARAMETER;
    why = serverName ? "a server name" : !engineHandle ? "no handle to fill" : "authn " + std::to_string(authnService);
  } else if (flags & ~(kSessionDynamic | kSessionReserved)) {
    rc = DWORD(FWP_E_INVALID_FLAGS);
    why = "session flags " + hexText(flags);
  }
  std::string line = "open session=" + json(session ? nameText(session->displayData.name) : "").dump() +
                     " flags=" + (flags & kSessionDynamic ? "FWPM_SESSION_FLAG_DYNAMIC" : hexText(flags)) +
                     " authn=" + std::to_string(authnService);
  if (rc != ERROR_SUCCESS) {
    record(line + " refused " + errorName(rc) + ": " + why);
    return rc;
  }
  UINT64 h = w.nextHandle;
  w.nextHandle += 4;
  DWORD wait = session ? session->txnWaitTimeoutInMSec : 0;
  // 0 is the engine's default; ours is short, so a test that deadlocks says so.
  w.engines[h] = engine{bool(flags & kSessionDynamic), wait == 0 ? 3000 : wait};
  *engineHandle = reinterpret_cast<HANDLE>(h);
  record(line + " engine=" + hexText(h));
  writeState();
  return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD WINAPI FwpmEngineClose0(HANDLE engineHandle) {
  locked l;
  engine* e = find(engineHandle);
  if (!e) {
    record("close engine=" + hexText(UINT64(engineHandle)) + " refused " + errorName(ERROR_INVALID_HANDLE));
    return ERROR_INVALID_HANDLE;
  }
  // An open transaction is aborted; a dynamic session's objects go with it.
  bool aborted = e->txn && !e->readOnly;
  if (e->txn) endTxn(*e, false);
  size_t gone = e->dynamic ? dropOwned(reinterpret_cast<UINT64>(engineHandle)) : 0;
  w.engines.erase(reinterpret_cast<UINT64>(engineHandle));
  record("close engine=" + hexText(UINT64(engineHandle)) + (aborted ? " aborted its transaction" : "") +
         " filters gone with it=" + std::to_string(gone) + " in force=" + std::to_string(w.now.filters.size()));
  writeState();
  return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD WINAPI FwpmTransactionBegin0(HANDLE engineHandle, UINT32 flags) {
  locked l;
  const std::string line = "begin engine=" + hexText(UINT64(engineHandle)) + (flags & kTxnReadOnly ? " read-only" : "");
  engine* e = find(engineHandle);
  DWORD rc = !e                       ? DWORD(ERROR_INVALID_HANDLE)
             : e->txn                 ? DWORD(FWP_E_TXN_IN_PROGRESS)
             : (flags & ~kTxnReadOnly) ? DWORD(FWP_E_INVALID_FLAGS)
                                      : ERROR_SUCCESS;
  if (rc == ERROR_SUCCESS && !(flags & kTxnReadOnly)) {
    bool implicit;
    rc = mayWrite(engineHandle, *e, implicit);
    if (rc == ERROR_SUCCESS) {
      w.writer = reinterpret_cast<UINT64>(engineHandle);
      w.before = w.now;
    }
  }
  if (rc != ERROR_SUCCESS) {
    record(line + " refused " + errorName(rc));
    return rc;
  }
  e->txn = true;
  e->readOnly = flags & kTxnReadOnly;
  record(line);
  return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD WINAPI FwpmTransactionCommit0(HANDLE engineHandle) {
  locked l;
  const std::string line = "commit engine=" + hexText(UINT64(engineHandle));
  engine* e = find(engineHandle);
  DWORD rc = !e ? DWORD(ERROR_INVALID_HANDLE) : !e->txn ? DWORD(FWP_E_NO_TXN_IN_PROGRESS) : ERROR_SUCCESS;
  if (rc != ERROR_SUCCESS) {
    record(line + " refused " + errorName(rc));
    return rc;
  }
  endTxn(*e, true);
  record(line + " in force=" + std::to_string(w.now.filters.size()));
  writeState();
  return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD WINAPI FwpmTransactionAbort0(HANDLE engineHandle) {
  locked l;
  const std::string line = "abort engine=" + hexText(UINT64(engineHandle));
  engine* e = find(engineHandle);
  DWORD rc = !e ? DWORD(ERROR_INVALID_HANDLE) : !e->txn ? DWORD(FWP_E_NO_TXN_IN_PROGRESS) : ERROR_SUCCESS;
  if (rc != ERROR_SUCCESS) {
    record(line + " refused " + errorName(rc));
    return rc;
  }
  endTxn(*e, false);
  record(line + " in force=" + std::to_string(w.now.filters.size()));
  return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD WINAPI FwpmProviderAdd0(HANDLE engineHandle, const FWPM_PROVIDER0* p, PSECURITY_DESCRIPTOR) {
  locked l;
  std::string line = "provider engine=" + hexText(UINT64(engineHandle));
  engine* e = find(engineHandle);
  bool implicit = false;
  DWORD rc = !e ? DWORD(ERROR_INVALID_HANDLE) : !p ? DWORD(FWP_E_NULL_POINTER) : mayWrite(engineHandle, *e, implicit);
  if (rc == ERROR_SUCCESS) {
    line += " key=" + guidText(p->providerKey) + " name=" + json(nameText(p->displayData.name)).dump() +
            " flags=" + hexText(p->flags);
    rc = !p->displayData.name                                    ? DWORD(FWP_E_NULL_DISPLAY_NAME)
         : (p->flags & ~(kProviderPersistent | kProviderDisabled)) ? DWORD(FWP_E_INVALID_FLAGS)
         : e->dynamic && (p->flags & kProviderPersistent)         ? DWORD(FWP_E_DYNAMIC_SESSION_IN_PROGRESS)
         : findProvider(p->providerKey)                           ? DWORD(FWP_E_ALREADY_EXISTS)
                                                                  : ERROR_SUCCESS;
  }
  if (rc != ERROR_SUCCESS) {
    record(line + " refused " + errorName(rc));
    return rc;
  }
  w.now.providers.push_back(
      {p->providerKey, nameText(p->displayData.name), p->flags, reinterpret_cast<UINT64>(engineHandle), e->dynamic});
  record(line);
  if (implicit) writeState();
  return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD WINAPI FwpmSubLayerAdd0(HANDLE engineHandle, const FWPM_SUBLAYER0* s, PSECURITY_DESCRIPTOR) {
  locked l;
  std::string line = "sublayer engine=" + hexText(UINT64(engineHandle));
  engine* e = find(engineHandle);
  bool implicit = false;
  DWORD rc = !e ? DWORD(ERROR_INVALID_HANDLE) : !s ? DWORD(FWP_E_NULL_POINTER) : mayWrite(engineHandle, *e, implicit);
  if (rc == ERROR_SUCCESS) {
    line += " key=" + guidText(s->subLayerKey) + " provider=" + (s->providerKey ? guidText(*s->providerKey) : "none") +
            " weight=" + std::to_string(s->weight) + " flags=" + hexText(s->flags) +
            " name=" + json(nameText(s->displayData.name)).dump();
    const provider* p = s->providerKey ? findProvider(*s->providerKey) : nullptr;
    rc = !s->displayData.name                                             ? DWORD(FWP_E_NULL_DISPLAY_NAME)
         : (s->flags & ~kSublayerPersistent)                              ? DWORD(FWP_E_INVALID_FLAGS)
         : e->dynamic && (s->flags & kSublayerPersistent)                 ? DWORD(FWP_E_DYNAMIC_SESSION_IN_PROGRESS)
         : s->providerKey && !p                                           ? DWORD(FWP_E_PROVIDER_NOT_FOUND)
         : p && (s->flags & kSublayerPersistent) && !(p->flags & kProviderPersistent) ? DWORD(FWP_E_LIFETIME_MISMATCH)
         : findSublayer(s->subLayerKey) || IsEqualGUID(s->subLayerKey, kUniversal) ? DWORD(FWP_E_ALREADY_EXISTS)
                                                                                  : ERROR_SUCCESS;
  }
  if (rc != ERROR_SUCCESS) {
    record(line + " refused " + errorName(rc));
    return rc;
  }
  sublayer n{s->subLayerKey, nameText(s->displayData.name), std::nullopt, s->weight, s->flags,
             reinterpret_cast<UINT64>(engineHandle), e->dynamic};
  if (s->providerKey) n.provider = *s->providerKey;
  w.now.sublayers.push_back(std::move(n));
  record(line);
  if (implicit) writeState();
  return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD WINAPI FwpmFilterAdd0(HANDLE engineHandle, const FWPM_FILTER0* in, PSECURITY_DESCRIPTOR,
                                                 UINT64* id) {
  locked l;
  std::string line = "filter engine=" + hexText(UINT64(engineHandle));
  engine* e = find(engineHandle);
  bool implicit = false;
  filter f{};
  std::string why;
  DWORD rc = !e ? DWORD(ERROR_INVALID_HANDLE) : !in ? DWORD(FWP_E_NULL_POINTER) : mayWrite(engineHandle, *e, implicit);
  if (rc == ERROR_SUCCESS) rc = readFilter(*in, *e, f, why);
  if (rc == ERROR_SUCCESS && !IsEqualGUID(in->filterKey, GUID_NULL)) {
    for (auto& [_, g] : w.now.filters)
      if (IsEqualGUID(g.key, in->filterKey)) rc = DWORD(FWP_E_ALREADY_EXISTS), why = "key " + guidText(in->filterKey);
  }
  if (rc != ERROR_SUCCESS) {
    record(line + " refused " + errorName(rc) + (why.empty() ? "" : ": " + why) + " name=" + json(f.name).dump());
    return rc;
  }
  f.id = w.nextId++;
  // A null key is the engine's to choose: this id in a fixed frame.
  f.key = in->filterKey;
  if (IsEqualGUID(f.key, GUID_NULL)) {
    f.key = {0x46575000, 0, 0, {}};
    std::memcpy(f.key.Data4, &f.id, 8);
  }
  f.owner = reinterpret_cast<UINT64>(engineHandle);
  f.dynamic = e->dynamic;
  record(line + " " + filterLine(f));
  if (id) *id = f.id;
  w.now.filters.emplace(f.id, std::move(f));
  if (implicit) writeState();
  return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD WINAPI FwpmFilterDeleteById0(HANDLE engineHandle, UINT64 id) {
  locked l;
  const std::string line = "delete engine=" + hexText(UINT64(engineHandle)) + " id=" + std::to_string(id);
  engine* e = find(engineHandle);
  bool implicit = false;
  DWORD rc = !e ? DWORD(ERROR_INVALID_HANDLE) : mayWrite(engineHandle, *e, implicit);
  if (rc == ERROR_SUCCESS && !w.now.filters.contains(id)) rc = DWORD(FWP_E_FILTER_NOT_FOUND);
  if (rc != ERROR_SUCCESS) {
    record(line + " refused " + errorName(rc));
    return rc;
  }
  w.now.filters.erase(id);
  record(line);
  if (implicit) writeState();
  return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD WINAPI FwpmSubLayerDeleteByKey0(HANDLE engineHandle, const GUID* key) {
  locked l;
  std::string line = "sublayer delete engine=" + hexText(UINT64(engineHandle));
  engine* e = find(engineHandle);
  bool implicit = false;
  DWORD rc = !e ? DWORD(ERROR_INVALID_HANDLE) : !key ? DWORD(FWP_E_NULL_POINTER) : mayWrite(engineHandle, *e, implicit);
  if (rc == ERROR_SUCCESS) {
    line += " key=" + guidText(*key);
    rc = !findSublayer(*key) ? DWORD(FWP_E_SUBLAYER_NOT_FOUND) : ERROR_SUCCESS;
    for (auto& [_, f] : w.now.filters)
      if (rc == ERROR_SUCCESS && IsEqualGUID(f.sublayer, *key)) rc = DWORD(FWP_E_IN_USE);
  }
  if (rc != ERROR_SUCCESS) {
    record(line + " refused " + errorName(rc));
    return rc;
  }
  std::erase_if(w.now.sublayers, [&](const sublayer& x) { return IsEqualGUID(x.key, *key); });
  record(line);
  if (implicit) writeState();
  return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD WINAPI FwpmProviderDeleteByKey0(HANDLE engineHandle, const GUID* key) {
  locked l;
  std::string line = "provider delete engine=" + hexText(UINT64(engineHandle));
  engine* e = find(engineHandle);
  bool implicit = false;
  DWORD rc = !e ? DWORD(ERROR_INVALID_HANDLE) : !key ? DWORD(FWP_E_NULL_POINTER) : mayWrite(engineHandle, *e, implicit);
  if (rc == ERROR_SUCCESS) {
    line += " key=" + guidText(*key);
    rc = !findProvider(*key) ? DWORD(FWP_E_PROVIDER_NOT_FOUND) : ERROR_SUCCESS;
    for (auto& [_, f] : w.now.filters)
      if (rc == ERROR_SUCCESS && f.provider && IsEqualGUID(*f.provider, *key)) rc = DWORD(FWP_E_IN_USE);
    for (auto& x : w.now.sublayers)
      if (rc == ERROR_SUCCESS && x.provider && IsEqualGUID(*x.provider, *key)) rc = DWORD(FWP_E_IN_USE);
  }
  if (rc != ERROR_SUCCESS) {
    record(line + " refused " + errorName(rc));
    return rc;
  }
  std::erase_if(w.now.providers, [&](const provider& x) { return IsEqualGUID(x.key, *key); });
  record(line);
  if (implicit) writeState();
  return ERROR_SUCCESS;
}

// An enumeration: the ids that matched when it was made, handed out in pages.
struct filterEnum {
  std::vector<UINT64> ids;
  size_t at = 0;
};

__declspec(dllexport) DWORD WINAPI FwpmFilterCreateEnumHandle0(HANDLE engineHandle,
                                                              const FWPM_FILTER_ENUM_TEMPLATE0* t, HANDLE* enumHandle) {
  locked l;
  std::string line = "enum engine=" + hexText(UINT64(engineHandle));
  if (!find(engineHandle) || !enumHandle) {
    record(line + " refused " + errorName(ERROR_INVALID_PARAMETER));
    return ERROR_INVALID_PARAMETER;
  }
  const char* layerName = nullptr;
  if (t)
    for (auto& li : kLayers)
      if (IsEqualGUID(li.key, t->layerKey)) layerName = li.name;
  // Only what a template of provider and layer asks; anything else is not ours to pretend.
  if (t && (!layerName || t->numFilterConditions || t->providerContextTemplate || t->calloutKey)) {
    record(line + " refused " + errorName(DWORD(FWP_E_INVALID_ENUMERATOR)));
    return DWORD(FWP_E_INVALID_ENUMERATOR);
  }
  auto* en = new filterEnum;
  for (auto& [id, f] : w.now.filters) {
    if (t && f.layer != layerName) continue;
    if (t && t->providerKey && !(f.provider && IsEqualGUID(*f.provider, *t->providerKey))) continue;
    en->ids.push_back(id);
  }
  line += std::string(" layer=") + (layerName ? layerName : "any") +
          " provider=" + (t && t->providerKey ? guidText(*t->providerKey) : "any") +
          " matched=" + std::to_string(en->ids.size());
  record(line);
  *enumHandle = en;
  return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD WINAPI FwpmFilterEnum0(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested,
                                                  FWPM_FILTER0*** entries, UINT32* numEntriesReturned) {
  locked l;
  if (!find(engineHandle) || !enumHandle || !entries || !numEntriesReturned) return ERROR_INVALID_PARAMETER;
  auto* en = static_cast<filterEnum*>(enumHandle);
  *entries = nullptr;
  *numEntriesReturned = 0;
  std::vector<UINT64> page;
  while (page.size() < numEntriesRequested && en->at < en->ids.size()) {
    UINT64 id = en->ids[en->at++];
    if (w.now.filters.contains(id)) page.push_back(id);
  }
  if (page.empty()) return ERROR_SUCCESS;
  // One block, freed whole by FwpmFreeMemory0: the pointers, then the records
  // (only the id and key are filled in).
  const size_t n = page.size();
  auto* block = static_cast<char*>(
      HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, n * (sizeof(FWPM_FILTER0*) + sizeof(FWPM_FILTER0))));
  if (!block) return ERROR_NOT_ENOUGH_MEMORY;
  auto** ptrs = reinterpret_cast<FWPM_FILTER0**>(block);
  auto* recs = reinterpret_cast<FWPM_FILTER0*>(block + n * sizeof(FWPM_FILTER0*));
  for (size_t i = 0; i < n; i++) {
    recs[i].filterId = page[i];
    recs[i].filterKey = w.now.filters[page[i]].key;
    ptrs[i] = &recs[i];
  }
  *entries = ptrs;
  *numEntriesReturned = UINT32(n);
  record("enum page engine=" + hexText(UINT64(engineHandle)) + " filters=" + std::to_string(n));
  return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD WINAPI FwpmFilterDestroyEnumHandle0(HANDLE engineHandle, HANDLE enumHandle) {
  locked l;
  if (!find(engineHandle) || !enumHandle) return ERROR_INVALID_PARAMETER;
  delete static_cast<filterEnum*>(enumHandle);
  return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD WINAPI FwpmGetAppIdFromFileName0(const wchar_t* fileName, FWP_BYTE_BLOB** appId) {
  std::string line = "appid file=" + json(nameText(fileName)).dump();
  auto refuse = [&](DWORD rc) {
    locked l;
    record(line + " refused " + errorName(rc));
    return rc;
  };
  if (!fileName || !appId) return refuse(ERROR_INVALID_PARAMETER);
  wchar_t buf[MAX_PATH * 4];
  DWORD n = GetFullPathNameW(fileName, DWORD(std::size(buf)), buf, nullptr);
  if (n == 0 || n >= std::size(buf)) return refuse(n ? ERROR_FILENAME_EXCED_RANGE : GetLastError());
  std::wstring full(buf, n);
  if (GetFileAttributesW(full.c_str()) == INVALID_FILE_ATTRIBUTES) return refuse(GetLastError());
  auto dev = devicePath(full);
  if (!dev) return refuse(ERROR_INVALID_NAME);
  std::wstring id = lower(*dev);
  const size_t bytes = (id.size() + 1) * sizeof(wchar_t);
  // One block, so FwpmFreeMemory0 frees it whole.
  auto* blob = static_cast<FWP_BYTE_BLOB*>(HeapAlloc(GetProcessHeap(), 0, sizeof(FWP_BYTE_BLOB) + bytes));
  if (!blob) return refuse(ERROR_NOT_ENOUGH_MEMORY);
  blob->size = UINT32(bytes);
  blob->data = reinterpret_cast<UINT8*>(blob + 1);
  std::memcpy(blob->data, id.c_str(), bytes);
  *appId = blob;
  locked l;
  record(line + " id=" + json(heron::win::narrow(id)).dump());
  return ERROR_SUCCESS;
}

__declspec(dllexport) void WINAPI FwpmFreeMemory0(void** p) {
  if (!p || !*p) return;
  HeapFree(GetProcessHeap(), 0, *p);
  *p = nullptr;
  locked l;
  record("free");
}

// The process's end closes every engine: dynamic sessions' objects go.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_DETACH || w.engines.empty()) return TRUE;
  // Another thread may have held the lock when the process was ended.
  if (!TryAcquireSRWLockExclusive(&w.lock)) return TRUE;
  size_t gone = 0, engines = w.engines.size();
  if (w.writer) w.now = w.before;
  for (auto& [h, e] : w.engines)
    if (e.dynamic) gone += dropOwned(h);
  w.engines.clear();
  record("process end engines=" + std::to_string(engines) + " filters gone with them=" + std::to_string(gone));
  writeState();
  ReleaseSRWLockExclusive(&w.lock);
  return TRUE;
}

}  // extern "C"
