// The firewall session against the stand-in filtering engine (the
// development build's heron-fwpuclnt.dll, beside this program in standins\),
// loaded by full path as the development build loads it: what a
// whole-internet plan raises, read back from the stand-in's state file, that
// it all goes again, and the engine's refusals the session relies on.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sys.h"
#include "platform/tunnelnet.h"
#include "platform/windows/sysdll.h"
#include "platform/windows/wfp_windows.h"
#include "platform/windows/wide.h"

namespace heron {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Beside this program; under run.sh the program is a link into the build
// folder, so the build folder's own standins\ is looked at too.
fs::path standInPath() {
  fs::path exe = *sys::exePath();
  fs::path beside = exe.parent_path() / L"standins" / L"heron-fwpuclnt.dll";
  if (fs::exists(beside)) return beside;
  HANDLE h = CreateFileW(exe.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return beside;
  wchar_t buf[MAX_PATH * 2];
  DWORD n = GetFinalPathNameByHandleW(h, buf, DWORD(std::size(buf)), FILE_NAME_NORMALIZED);
  CloseHandle(h);
  if (n == 0 || n >= std::size(buf)) return beside;
  std::wstring real(buf, n);
  if (real.rfind(L"\\\\?\\", 0) == 0) real.erase(0, 4);
  fs::path there = fs::path(real).parent_path() / L"standins" / L"heron-fwpuclnt.dll";
  return fs::exists(there) ? there : beside;
}

// The stand-in's table, bound as the development build binds it.
const win::fwpuclntFns& standIn() {
  static const win::fwpuclntFns fns = [] {
    win::fwpuclntFns t;
    fs::path p = standInPath();
    HMODULE m = LoadLibraryExW(p.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!m) {
      t.missing = win::narrow(p.wstring()) + " couldn\u2019t be loaded: " + win::errorText(GetLastError());
      return t;
    }
#define HERON_STANDIN_BIND(fn)                                         \
  t.fn = reinterpret_cast<decltype(t.fn)>(GetProcAddress(m, #fn));     \
  if (!t.fn && t.missing.empty()) t.missing = win::unavailable(#fn);
    HERON_FWPUCLNT_FNS(HERON_STANDIN_BIND)
#undef HERON_STANDIN_BIND
    return t;
  }();
  return fns;
}

constexpr uint64_t kTarn = 0x6008000000000;

firewallPlan wholeInternet() {
  firewallPlan p;
  p.adapter = kTarn;
  p.server = *parseIP("198.51.100.7");
  p.port = 51820;
  p.listenPort = 40000;
  p.dns = {*parseIP("10.64.0.1"), *parseIP("fd00::53")};
  p.localNet = true;
  return p;
}

// Each test records into a folder of its own; the engine the stand-in keeps
// is the process's, so each test leaves it as it found it: empty.
class FwpStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    fns = &standIn();
    ASSERT_EQ(fns->missing, "");
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    static int n = 0;
    dir = fs::path(tmp) / (L"fwp-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++n));
    fs::create_directories(dir);
    log = dir / L"fwp.log";
    SetEnvironmentVariableW(L"HERON_FAKE_FWP_LOG", log.c_str());
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"HERON_FAKE_FWP_LOG", nullptr);
    // A failed test's record stays for reading.
    std::error_code ec;
    if (HasFailure()) std::printf("the stand-in's record: %s\n", win::narrow(log.wstring()).c_str());
    else fs::remove_all(dir, ec);
  }

  json state() const {
    std::ifstream in(fs::path(log.wstring() + L".state"), std::ios::binary);
    if (!in) return json();
    return json::parse(in, nullptr, false);
  }
  std::vector<std::string> logLines() const {
    std::ifstream in(log, std::ios::binary);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  const win::fwpuclntFns* fns = nullptr;
  fs::path dir, log;
};

// A filter of the state file in a few words: "CONNECT_V4 13 PERMIT hard:
// IP_PROTOCOL=17 IP_LOCAL_PORT in 133-137 FLAGS&0x1 ALE_APP_ID=app".
std::string row(const json& f, const std::string& app) {
  auto strip = [](std::string s, const std::string& head) { return s.rfind(head, 0) == 0 ? s.substr(head.size()) : s; };
  std::string s = strip(f["layer"].get<std::string>(), "FWPM_LAYER_ALE_AUTH_") + " " + f["weight"].dump() + " " +
                  strip(f["action"].get<std::string>(), "FWP_ACTION_");
  for (auto& flag : f["flags"])
    s += flag == "FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT" ? " hard" : " " + flag.get<std::string>();
  s += ":";
  for (auto& c : f["conditions"]) {
    std::string m = c["match"], v = c["value"];
    s += " " + strip(c["field"], "FWPM_CONDITION_") +
         (m == "FWP_MATCH_EQUAL" ? "=" : m == "FWP_MATCH_FLAGS_ALL_SET" ? "&" : m == "FWP_MATCH_RANGE" ? " in " : " " + m + " ") +
         (v == app ? "app" : v);
  }
  return s;
}

std::vector<std::string> rows(const json& st, const std::string& app) {
  std::vector<std::string> out;
  for (auto& f : st["filters"]) out.push_back(row(f, app));
  return out;
}

// What the engine names this program by.
std::string ourAppId() {
  std::wstring exe = sys::exePath()->wstring();
  CharLowerBuffW(exe.data(), DWORD(exe.size()));
  return win::narrow(L"\\device\\harddiskvolume" + std::to_wstring(exe[0] - L'a' + 1) + exe.substr(2));
}

const std::vector<std::string> kWholeInternet = {
    "CONNECT_V4 15 PERMIT: FLAGS&0x1",
    "CONNECT_V6 15 PERMIT: FLAGS&0x1",
    "RECV_ACCEPT_V4 15 PERMIT: FLAGS&0x1",
    "RECV_ACCEPT_V6 15 PERMIT: FLAGS&0x1",
    "CONNECT_V4 14 PERMIT: IP_LOCAL_INTERFACE=0x6008000000000 IP_PROTOCOL=17 IP_PROTOCOL=6 IP_REMOTE_PORT=53 "
    "IP_REMOTE_ADDRESS=10.64.0.1",
    "CONNECT_V6 14 PERMIT: IP_LOCAL_INTERFACE=0x6008000000000 IP_PROTOCOL=17 IP_PROTOCOL=6 IP_REMOTE_PORT=53 "
    "IP_REMOTE_ADDRESS=fd00::53",
    "CONNECT_V4 13 PERMIT hard: IP_PROTOCOL=17 IP_REMOTE_ADDRESS=198.51.100.7 IP_REMOTE_PORT=51820 IP_LOCAL_PORT=40000 "
    "ALE_APP_ID=app",
    "RECV_ACCEPT_V4 13 PERMIT hard: IP_PROTOCOL=17 IP_REMOTE_ADDRESS=198.51.100.7 IP_REMOTE_PORT=51820 "
    "IP_LOCAL_PORT=40000 ALE_APP_ID=app",
    "CONNECT_V4 12 BLOCK hard: IP_PROTOCOL=17 IP_PROTOCOL=6 IP_REMOTE_PORT=53",
    "CONNECT_V6 12 BLOCK hard: IP_PROTOCOL=17 IP_PROTOCOL=6 IP_REMOTE_PORT=53",
    "CONNECT_V4 10 PERMIT: IP_PROTOCOL=6 IP_REMOTE_ADDRESS=198.51.100.7 IP_REMOTE_PORT=443 ALE_APP_ID=app",
    "CONNECT_V4 10 PERMIT: IP_PROTOCOL=17 IP_LOCAL_PORT=68 IP_REMOTE_PORT=67 IP_REMOTE_ADDRESS=255.255.255.255",
    "RECV_ACCEPT_V4 10 PERMIT: IP_PROTOCOL=17 IP_LOCAL_PORT=68 IP_REMOTE_PORT=67",
    "CONNECT_V6 10 PERMIT: IP_PROTOCOL=17 IP_LOCAL_PORT=546 IP_REMOTE_PORT=547 IP_REMOTE_ADDRESS=ff02::1:2 "
    "IP_REMOTE_ADDRESS=ff05::1:3",
    "RECV_ACCEPT_V6 10 PERMIT: IP_PROTOCOL=17 IP_LOCAL_PORT=546 IP_REMOTE_PORT=547 IP_REMOTE_ADDRESS=fe80::/10",
    "CONNECT_V6 10 PERMIT: IP_PROTOCOL=58 IP_LOCAL_PORT in 133-137",
    "RECV_ACCEPT_V6 10 PERMIT: IP_PROTOCOL=58 IP_LOCAL_PORT in 133-137",
    "CONNECT_V4 10 PERMIT: IP_REMOTE_ADDRESS=10.0.0.0/8 IP_REMOTE_ADDRESS=172.16.0.0/12 IP_REMOTE_ADDRESS=192.168.0.0/16 "
    "IP_REMOTE_ADDRESS=169.254.0.0/16 IP_REMOTE_ADDRESS=224.0.0.0/4 IP_REMOTE_ADDRESS=255.255.255.255",
    "RECV_ACCEPT_V4 10 PERMIT: IP_REMOTE_ADDRESS=10.0.0.0/8 IP_REMOTE_ADDRESS=172.16.0.0/12 "
    "IP_REMOTE_ADDRESS=192.168.0.0/16 IP_REMOTE_ADDRESS=169.254.0.0/16 IP_REMOTE_ADDRESS=224.0.0.0/4 "
    "IP_REMOTE_ADDRESS=255.255.255.255",
    "CONNECT_V6 10 PERMIT: IP_REMOTE_ADDRESS=fe80::/10 IP_REMOTE_ADDRESS=fc00::/7 IP_REMOTE_ADDRESS=ff00::/8",
    "RECV_ACCEPT_V6 10 PERMIT: IP_REMOTE_ADDRESS=fe80::/10 IP_REMOTE_ADDRESS=fc00::/7 IP_REMOTE_ADDRESS=ff00::/8",
    "CONNECT_V4 8 PERMIT: IP_LOCAL_INTERFACE=0x6008000000000",
    "CONNECT_V6 8 PERMIT: IP_LOCAL_INTERFACE=0x6008000000000",
    "RECV_ACCEPT_V4 8 PERMIT: IP_LOCAL_INTERFACE=0x6008000000000",
    "RECV_ACCEPT_V6 8 PERMIT: IP_LOCAL_INTERFACE=0x6008000000000",
    "CONNECT_V4 0 BLOCK hard:",
    "CONNECT_V6 0 BLOCK hard:",
    "RECV_ACCEPT_V4 0 BLOCK hard:",
    "RECV_ACCEPT_V6 0 BLOCK hard:",
};

void expectEmpty(const json& st) {
  EXPECT_EQ(st["engines"], 0) << st.dump();
  EXPECT_EQ(st["filters"].size(), 0u);
  EXPECT_EQ(st["sublayers"].size(), 0u);
  EXPECT_EQ(st["providers"].size(), 0u);
}

TEST_F(FwpStandIn, AWholeInternetPlanRaisesItsSetUnderItsOwnSublayerAndLowerLeavesNothing) {
  wfp::session s(*fns);
  Error e = s.raise(wholeInternet());
  ASSERT_FALSE(e) << e.msg;
  json st = state();
  ASSERT_TRUE(st.is_object());
  EXPECT_EQ(st["engines"], 1);
  EXPECT_EQ(rows(st, ourAppId()), kWholeInternet);
  ASSERT_EQ(st["providers"].size(), 1u);
  ASSERT_EQ(st["sublayers"].size(), 1u);
  const json& sl = st["sublayers"][0];
  EXPECT_EQ(sl["provider"], st["providers"][0]["key"]);
  EXPECT_EQ(sl["weight"], 0xFFFF);
  // Outlives the session: a service that dies leaves the block up.
  EXPECT_FALSE(st["providers"][0]["dynamic"].get<bool>());
  for (auto& f : st["filters"]) {
    EXPECT_EQ(f["sublayer"], sl["key"]) << f.dump();
    EXPECT_EQ(f["provider"], sl["provider"]) << f.dump();
    EXPECT_FALSE(f["dynamic"].get<bool>()) << f.dump();
  }

  s.lower();
  expectEmpty(state());
  // Each in one transaction: the raise clears our keys first (nothing there),
  // the lower removes the set, then our sublayer and provider.
  std::vector<std::string> words;
  for (auto& l : logLines()) {
    std::string w = l.substr(0, l.find(' '));
    if (words.empty() || words.back() != w || (w != "filter" && w != "enum" && w != "delete")) words.push_back(w);
  }
  EXPECT_EQ(words, (std::vector<std::string>{"appid", "free", "open", "begin", "enum", "sublayer", "provider",
                                             "provider", "sublayer", "filter", "commit", "begin", "enum", "free",
                                             "enum", "free", "enum", "free", "enum", "free", "delete", "sublayer",
                                             "provider", "commit", "close"}));
  auto lines = logLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[2].find("FWPM_SESSION_FLAG_DYNAMIC"), std::string::npos) << lines[2];
}

std::set<uint64_t> ids(const json& st) {
  std::set<uint64_t> out;
  for (auto& f : st["filters"]) out.insert(f["id"].get<uint64_t>());
  return out;
}

TEST_F(FwpStandIn, ARaiseWhileUpReplacesTheSetAndASetLeftBehindIsTakenOver) {
  const std::string app = ourAppId();
  wfp::session first(*fns);
  ASSERT_FALSE(first.raise(wholeInternet()));
  auto before = ids(state());
  auto other = wholeInternet();
  other.dns = {*parseIP("10.64.0.2")};
  Error e = first.raise(other);
  ASSERT_FALSE(e) << e.msg;
  json st = state();
  auto r = rows(st, app);
  ASSERT_EQ(r.size(), kWholeInternet.size() - 1);
  EXPECT_EQ(r[4], "CONNECT_V4 14 PERMIT: IP_LOCAL_INTERFACE=0x6008000000000 IP_PROTOCOL=17 IP_PROTOCOL=6 "
                  "IP_REMOTE_PORT=53 IP_REMOTE_ADDRESS=10.64.0.2");
  auto after = ids(st);
  for (auto id : after) EXPECT_FALSE(before.contains(id)) << id;
  EXPECT_EQ(st["providers"].size(), 1u);

  // Another session's raise (the next service, over a set a killed one left)
  // finds that set by our keys and takes it over in one transaction, with no
  // moment unblocked. (The stand-in keeps objects only inside this process,
  // so the kill itself is shown against the recording engine.)
  wfp::session second(*fns);
  e = second.raise(wholeInternet());
  ASSERT_FALSE(e) << e.msg;
  st = state();
  EXPECT_EQ(rows(st, app), kWholeInternet);
  EXPECT_EQ(st["sublayers"].size(), 1u);
  for (auto id : ids(st)) EXPECT_FALSE(after.contains(id)) << id;

  // A lower from a session that raised nothing (the next start) removes it.
  wfp::session third(*fns);
  third.lower();
  st = state();
  EXPECT_EQ(st["filters"].size(), 0u);
  EXPECT_EQ(st["sublayers"].size(), 0u);
  EXPECT_EQ(st["providers"].size(), 0u);
}

// Our own provider and sublayer, and one good filter to spoil.
struct scratch {
  GUID provider = {0x8f1e0001, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
  GUID sublayer = {0x8f1e0002, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
  wchar_t name[8] = L"scratch";
  FWPM_PROVIDER0 p{};
  FWPM_SUBLAYER0 s{};
  scratch() {
    p.providerKey = provider;
    p.displayData.name = name;
    s.subLayerKey = sublayer;
    s.displayData.name = name;
    s.providerKey = &provider;
    s.weight = 7;
  }
};

// Connect v4, weight 3, block UDP to 192.0.2.0/24 from port 5000-5010.
struct goodFilter {
  FWPM_FILTER0 f{};
  FWPM_FILTER_CONDITION0 c[3]{};
  FWP_V4_ADDR_AND_MASK net{0xC0000200, 0xFFFFFF00};
  FWP_RANGE0 ports{};
  wchar_t name[5] = L"good";
  explicit goodFilter(scratch& k) {
    f.displayData.name = name;
    f.providerKey = &k.provider;
    f.layerKey = {0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
    f.subLayerKey = k.sublayer;
    f.weight.type = FWP_UINT8;
    f.weight.uint8 = 3;
    f.action.type = FWP_ACTION_BLOCK;
    c[0].fieldKey = {0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};  // protocol
    c[0].matchType = FWP_MATCH_EQUAL;
    c[0].conditionValue.type = FWP_UINT8;
    c[0].conditionValue.uint8 = 17;
    c[1].fieldKey = {0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};  // remote address
    c[1].matchType = FWP_MATCH_EQUAL;
    c[1].conditionValue.type = FWP_V4_ADDR_MASK;
    c[1].conditionValue.v4AddrMask = &net;
    c[2].fieldKey = {0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};  // local port
    c[2].matchType = FWP_MATCH_RANGE;
    ports.valueLow.type = ports.valueHigh.type = FWP_UINT16;
    ports.valueLow.uint16 = 5000;
    ports.valueHigh.uint16 = 5010;
    c[2].conditionValue.type = FWP_RANGE_TYPE;
    c[2].conditionValue.rangeValue = &ports;
    f.numFilterConditions = 3;
    f.filterCondition = c;
  }
  goodFilter(const goodFilter&) = delete;
};

HANDLE openEngine(const win::fwpuclntFns& fns, bool dynamic, UINT32 waitMs = 0) {
  FWPM_SESSION0 s{};
  s.flags = dynamic ? 1 : 0;
  s.txnWaitTimeoutInMSec = waitMs;
  HANDLE h = nullptr;
  EXPECT_EQ(fns.FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &s, &h), DWORD(ERROR_SUCCESS));
  return h;
}

TEST_F(FwpStandIn, RefusesWhatTheEngineRefusesAndAddsNothingThen) {
  scratch k;
  HANDLE h = openEngine(*fns, true);
  ASSERT_EQ(fns->FwpmTransactionBegin0(h, 0), DWORD(ERROR_SUCCESS));
  ASSERT_EQ(fns->FwpmProviderAdd0(h, &k.p, nullptr), DWORD(ERROR_SUCCESS));
  ASSERT_EQ(fns->FwpmSubLayerAdd0(h, &k.s, nullptr), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(fns->FwpmProviderAdd0(h, &k.p, nullptr), DWORD(FWP_E_ALREADY_EXISTS));
  EXPECT_EQ(fns->FwpmSubLayerAdd0(h, &k.s, nullptr), DWORD(FWP_E_ALREADY_EXISTS));

  GUID elsewhere = {0x8f1e00ff, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
  UINT8 v6[16] = {0x20, 0x01, 0x0d, 0xb8};
  FWP_BYTE_ARRAY16 v6addr;
  std::memcpy(v6addr.byteArray16, v6, 16);
  struct refusal {
    const char* what;
    std::function<void(goodFilter&)> spoil;
    HRESULT want;
  } cases[] = {
      {"a layer the engine lacks", [&](goodFilter& g) { g.f.layerKey = elsewhere; }, FWP_E_LAYER_NOT_FOUND},
      {"a sublayer that is not there", [&](goodFilter& g) { g.f.subLayerKey = elsewhere; }, FWP_E_SUBLAYER_NOT_FOUND},
      {"a provider that is not there", [&](goodFilter& g) { g.f.providerKey = &elsewhere; }, FWP_E_PROVIDER_NOT_FOUND},
      {"an action that decides nothing", [](goodFilter& g) { g.f.action.type = FWP_ACTION_CONTINUE; },
       FWP_E_INVALID_ACTION_TYPE},
      {"a weight range above 15", [](goodFilter& g) { g.f.weight.uint8 = 16; }, FWP_E_INVALID_WEIGHT},
      {"no display name", [](goodFilter& g) { g.f.displayData.name = nullptr; }, FWP_E_NULL_DISPLAY_NAME},
      {"persistent in a dynamic session", [](goodFilter& g) { g.f.flags = 1; }, FWP_E_DYNAMIC_SESSION_IN_PROGRESS},
      {"a flag the engine lacks", [](goodFilter& g) { g.f.flags = 0x10000; }, FWP_E_INVALID_FLAGS},
      {"the protocol as 16 bits",
       [](goodFilter& g) {
         g.c[0].conditionValue.type = FWP_UINT16;
         g.c[0].conditionValue.uint16 = 17;
       },
       FWP_E_TYPE_MISMATCH},
      {"an IPv6 address at an IPv4 layer",
       [&](goodFilter& g) {
         g.c[1].conditionValue.type = FWP_BYTE_ARRAY16_TYPE;
         g.c[1].conditionValue.byteArray16 = &v6addr;
       },
       FWP_E_TYPE_MISMATCH},
      {"a mask with a hole", [](goodFilter& g) { g.net.mask = 0xFF00FF00; }, FWP_E_INVALID_NET_MASK},
      {"a range matched as equal", [](goodFilter& g) { g.c[2].matchType = FWP_MATCH_EQUAL; }, FWP_E_MATCH_TYPE_MISMATCH},
      {"a port matched as a range without one",
       [](goodFilter& g) {
         g.c[2].conditionValue.type = FWP_UINT16;
         g.c[2].conditionValue.uint16 = 5000;
       },
       FWP_E_MATCH_TYPE_MISMATCH},
      {"a range upside down", [](goodFilter& g) { g.ports.valueLow.uint16 = 6000; }, FWP_E_INVALID_RANGE},
      {"a field the layer lacks", [&](goodFilter& g) { g.c[0].fieldKey = elsewhere; }, FWP_E_CONDITION_NOT_FOUND},
  };
  for (auto& c : cases) {
    goodFilter g(k);
    c.spoil(g);
    UINT64 id = 0;
    EXPECT_EQ(fns->FwpmFilterAdd0(h, &g.f, nullptr, &id), DWORD(c.want)) << c.what;
  }
  goodFilter g(k);
  UINT64 id = 0;
  ASSERT_EQ(fns->FwpmFilterAdd0(h, &g.f, nullptr, &id), DWORD(ERROR_SUCCESS));
  ASSERT_EQ(fns->FwpmTransactionCommit0(h), DWORD(ERROR_SUCCESS));
  json st = state();
  ASSERT_EQ(st["filters"].size(), 1u) << st.dump();
  EXPECT_EQ(st["filters"][0]["id"], id);
  EXPECT_EQ(row(st["filters"][0], ""),
            "CONNECT_V4 3 BLOCK: IP_PROTOCOL=17 IP_REMOTE_ADDRESS=192.0.2.0/24 IP_LOCAL_PORT in 5000-5010");
  EXPECT_EQ(fns->FwpmEngineClose0(h), DWORD(ERROR_SUCCESS));
  expectEmpty(state());
  EXPECT_EQ(fns->FwpmEngineClose0(h), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(FwpStandIn, TransactionsKeepOnCommitAndDropOnAbort) {
  scratch k;
  HANDLE h = openEngine(*fns, true);
  EXPECT_EQ(fns->FwpmTransactionCommit0(h), DWORD(FWP_E_NO_TXN_IN_PROGRESS));
  EXPECT_EQ(fns->FwpmTransactionAbort0(h), DWORD(FWP_E_NO_TXN_IN_PROGRESS));
  ASSERT_EQ(fns->FwpmTransactionBegin0(h, 0), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(fns->FwpmTransactionBegin0(h, 0), DWORD(FWP_E_TXN_IN_PROGRESS));
  ASSERT_EQ(fns->FwpmProviderAdd0(h, &k.p, nullptr), DWORD(ERROR_SUCCESS));
  ASSERT_EQ(fns->FwpmSubLayerAdd0(h, &k.s, nullptr), DWORD(ERROR_SUCCESS));
  goodFilter g(k);
  UINT64 first = 0;
  ASSERT_EQ(fns->FwpmFilterAdd0(h, &g.f, nullptr, &first), DWORD(ERROR_SUCCESS));
  ASSERT_EQ(fns->FwpmTransactionAbort0(h), DWORD(ERROR_SUCCESS));
  // All three went: neither the filter's provider nor its sublayer is there.
  EXPECT_EQ(fns->FwpmFilterAdd0(h, &g.f, nullptr, &first), DWORD(FWP_E_PROVIDER_NOT_FOUND));
  g.f.providerKey = nullptr;
  EXPECT_EQ(fns->FwpmFilterAdd0(h, &g.f, nullptr, &first), DWORD(FWP_E_SUBLAYER_NOT_FOUND));
  g.f.providerKey = &k.provider;
  EXPECT_EQ(fns->FwpmFilterDeleteById0(h, first), DWORD(FWP_E_FILTER_NOT_FOUND));

  // Outside a transaction each add stands at once.
  ASSERT_EQ(fns->FwpmProviderAdd0(h, &k.p, nullptr), DWORD(ERROR_SUCCESS));
  ASSERT_EQ(fns->FwpmSubLayerAdd0(h, &k.s, nullptr), DWORD(ERROR_SUCCESS));
  UINT64 a = 0, b = 0;
  ASSERT_EQ(fns->FwpmFilterAdd0(h, &g.f, nullptr, &a), DWORD(ERROR_SUCCESS));
  ASSERT_EQ(fns->FwpmFilterAdd0(h, &g.f, nullptr, &b), DWORD(ERROR_SUCCESS));
  EXPECT_NE(a, b);
  EXPECT_NE(a, first);
  EXPECT_EQ(ids(state()), (std::set<uint64_t>{a, b}));

  // A delete aborted is undone.
  ASSERT_EQ(fns->FwpmTransactionBegin0(h, 0), DWORD(ERROR_SUCCESS));
  ASSERT_EQ(fns->FwpmFilterDeleteById0(h, a), DWORD(ERROR_SUCCESS));
  ASSERT_EQ(fns->FwpmTransactionAbort0(h), DWORD(ERROR_SUCCESS));
  ASSERT_EQ(fns->FwpmFilterDeleteById0(h, b), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(ids(state()), (std::set<uint64_t>{a}));

  // One write transaction at a time: another engine waits for it, then gives up.
  HANDLE other = openEngine(*fns, false, 50);
  ASSERT_EQ(fns->FwpmTransactionBegin0(h, 0), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(fns->FwpmTransactionBegin0(other, 0), DWORD(FWP_E_TIMEOUT));
  EXPECT_EQ(fns->FwpmFilterDeleteById0(other, a), DWORD(FWP_E_TIMEOUT));
  // Closing with it open aborts it, then the dynamic session's objects go.
  ASSERT_EQ(fns->FwpmFilterDeleteById0(h, a), DWORD(ERROR_SUCCESS));
  ASSERT_EQ(fns->FwpmEngineClose0(h), DWORD(ERROR_SUCCESS));
  json st = state();
  EXPECT_EQ(st["engines"], 1);
  EXPECT_EQ(st["filters"].size(), 0u);

  // A session that is not dynamic leaves its filters behind when it closes.
  ASSERT_EQ(fns->FwpmTransactionBegin0(other, 0), DWORD(ERROR_SUCCESS));
  goodFilter plain(k);
  plain.f.providerKey = nullptr;
  plain.f.subLayerKey = GUID_NULL;  // the engine's own sublayer
  UINT64 kept = 0;
  ASSERT_EQ(fns->FwpmFilterAdd0(other, &plain.f, nullptr, &kept), DWORD(ERROR_SUCCESS));
  ASSERT_EQ(fns->FwpmTransactionCommit0(other), DWORD(ERROR_SUCCESS));
  ASSERT_EQ(fns->FwpmEngineClose0(other), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(ids(state()), (std::set<uint64_t>{kept}));
  HANDLE last = openEngine(*fns, false);
  EXPECT_EQ(fns->FwpmFilterDeleteById0(last, kept), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(fns->FwpmEngineClose0(last), DWORD(ERROR_SUCCESS));
  expectEmpty(state());
}

TEST_F(FwpStandIn, AnAppIdIsTheLowerCasedDevicePathOfAFileThatExists) {
  std::wstring exe = sys::exePath()->wstring();
  FWP_BYTE_BLOB* blob = nullptr;
  ASSERT_EQ(fns->FwpmGetAppIdFromFileName0(exe.c_str(), &blob), DWORD(ERROR_SUCCESS));
  ASSERT_TRUE(blob);
  std::wstring want = win::widen(ourAppId());
  ASSERT_EQ(blob->size, (want.size() + 1) * sizeof(wchar_t));  // with its terminating null
  EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(blob->data)), want);
  EXPECT_EQ(want.rfind(L"\\device\\harddiskvolume", 0), 0u);
  fns->FwpmFreeMemory0(reinterpret_cast<void**>(&blob));
  EXPECT_EQ(blob, nullptr);

  std::wstring missing = (dir / L"absent.exe").wstring();
  EXPECT_EQ(fns->FwpmGetAppIdFromFileName0(missing.c_str(), &blob), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(blob, nullptr);
}

}  // namespace
}  // namespace heron
