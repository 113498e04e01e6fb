#include "tunnel/tunnel.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "core/crypto.h"
#include "core/strictjson.h"
#include "platform/svcctl.h"
#include "platform/sys.h"
#include "support/fakenet.h"
#include "support/tempenv.h"
#include "tunnel/beat.h"
#include "tunnel/recovery.h"
#include "tunnel/spec.h"

namespace heron {
namespace {

namespace fs = std::filesystem;
using test::fakeNet;
using test::ip;
using namespace std::chrono_literals;

const std::string kPriv = base64(std::string(32, '\x01'));
const std::string kPeer = base64(std::string(32, '\xab'));
std::string hexOf(char c) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; i++) out += {d[(unsigned char)c >> 4], d[c & 15]};
  return out;
}
const std::string kPeerHex = hexOf('\xab');
const std::string kKeepalive25 = "set public_key=" + kPeerHex + "\npersistent_keepalive_interval=25\n";
const std::string kKeepalive0 = "set public_key=" + kPeerHex + "\npersistent_keepalive_interval=0\n";
const char* kUntie = "no handshake while tied to the normal adapter; untied";

template <class T>
std::string errorOf(const std::expected<T, std::string>& r) {
  return r ? "" : r.error();
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

constexpr int64_t kSec = 1'000'000'000;

// The monitor's time in these tests: it stands still until the test moves
// it, so every pass of the monitor is one the test let happen.
struct monitorClock : tunnelClock {
  std::atomic<int64_t> t{1000 * kSec};
  std::atomic<int64_t> asleep{0};  // wall time that passed while the system slept
  const int64_t epoch = (unixNow() - 1000) * kSec;  // the wall clock starts at a whole second of now
  std::mutex mu;
  std::condition_variable cv;
  int waits = 0;
  bool ended = false;
  int64_t until = 0;                // where the pause under way ends
  std::chrono::milliseconds asked{};  // the length of the latest pause
  stopSignal* waiting = nullptr;

  int64_t now() override { return t; }
  int64_t wall() override { return epoch + asleep + t; }
  int64_t unixTime() { return wall() / kSec; }
  bool waitFor(stopSignal& stop, std::chrono::milliseconds d, bool early) override {
    const int64_t end = t + std::chrono::nanoseconds(d).count();
    {
      std::lock_guard l(mu);
      waits++;
      asked = d;
      until = end;
      waiting = &stop;
    }
    cv.notify_all();
    return stop.waitUntil([&] { return t >= end; }, early);
  }
  void advance(std::chrono::nanoseconds d) {
    t += d.count();
    std::lock_guard l(mu);
    if (waiting) waiting->wake();
  }
  // The system sleeps for d: the wall clock runs on, the monitor's does not.
  void sleep(std::chrono::nanoseconds d) { asleep += d.count(); }
  // The monitor has begun n pauses, or has ended; false when not after 10 s
  // of real time.
  bool paused(int n = 1) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return waits >= n || ended; });
  }
  // Lets n more passes happen: the time moves to the end of each pause, and
  // the monitor is waited for until it pauses again (or ends).
  bool pass(int n = 1) {
    for (int i = 0; i < n; i++) {
      int w;
      int64_t end;
      {
        std::lock_guard l(mu);
        w = waits;
        end = until;
      }
      if (t < end) advance(std::chrono::nanoseconds(end - t));
      if (!paused(w + 1)) return false;
    }
    return true;
  }
  void end() {
    {
      std::lock_guard l(mu);
      ended = true;
    }
    cv.notify_all();
  }
};

TEST(StopSignal, ANudgeEndsOnlyAnEarlyWait) {
  stopSignal s;
  s.nudge();
  EXPECT_FALSE(s.waitFor(std::chrono::milliseconds(0)));  // a plain wait leaves the nudge
  auto t = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.waitFor(std::chrono::seconds(60), true));
  EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::seconds(30));
  s.fire();
  EXPECT_TRUE(s.waitFor(std::chrono::seconds(60), true));
}

// The fake network, whose device can be told that its adapter went.
struct lossyNet : fakeNet {
  std::mutex lostMu;
  std::string lostWhy;
  void lose(const std::string& why) {
    std::lock_guard l(lostMu);
    lostWhy = why;
  }
  struct device : test::fakeDevice {
    lossyNet& n;
    explicit device(lossyNet& net) : fakeDevice(net), n(net) {}
    std::string lost() const override {
      std::lock_guard l(n.lostMu);
      return n.lostWhy;
    }
  };
  std::expected<std::unique_ptr<wgDevice>, std::string> createDevice(uint64_t adapter) override {
    if (auto e = record("createDevice " + std::to_string(adapter))) return std::unexpected(*e);
    return std::make_unique<device>(*this);
  }
  // DNS kept outside the adapter, as dnsChanges reports it.
  std::vector<dnsKept> kept;
  std::expected<std::vector<dnsKept>, std::string> dnsChanges(uint64_t, const std::vector<ipAddr>&) override {
    return kept;
  }
  void restoreDNS(const dnsKept& k) override { record("restoreDNS " + k.where); }
};

// The record, kept in memory; each write lands in the network's log, so its
// place among the changes shows.
struct loggedStore : recordStore {
  fakeNet& net;
  std::optional<std::string> text;
  explicit loggedStore(fakeNet& n) : net(n) {}
  std::optional<std::string> read() override { return text; }
  Error write(const std::string& t) override {
    auto r = parseRecord(t).rec;
    std::string line = "record";
    for (auto& d : r.dns) line += " dns:" + d.where;
    if (r.firewall) line += " firewall";
    for (auto& x : r.routes) line += " route:" + std::to_string(x.luid) + ">" + x.nextHop.text();
    if (auto e = net.record(line)) return Error(*e);
    text = t;
    return {};
  }
  void remove() override {
    net.record("record removed");
    text.reset();
  }
};

// One tunnel's world: a shared folder, a spec, a fake network with one uplink
// (interface 3, index 5, gateway 192.168.1.1) and the adapter 77.
struct rig {
  test::tempProfile tp;
  fs::path dir = tp.root / "programdata" / "HeronVPN";
  fs::path specPath = dir / "tunnel-spec.json", beatPath = dir / "tunnel.json", stopPath = dir / "stop";
  lossyNet net;
  stopSignal stop;
  monitorClock clk;
  tunnelSpec spec{"nyc-1", "New York", kPriv, kPeer, "vpn.example", 51820, "10.66.0.7",
                  {"1.1.1.1", "1.0.0.1"}, 1420, {"0.0.0.0/0", "::/0"}, true};
  std::thread th;
  std::optional<Error> result;
  std::atomic<bool> done{false};
  changeLog* log = nullptr;  // where the run keeps its record, if anywhere

  rig() {
    net.rows = {{3, 0, ip("192.168.1.1"), 0xffffffff, 10}};
    net.ifs[{3, false}] = {true, true, 5, 1500};
    net.ifs[{77, false}] = {false, true, 1, 1420};
    net.ifs[{77, true}] = {false, true, 1, 1280};
    net.indexes[3] = 5;
    net.addrs = {{3, *parsePrefix("192.168.1.20/24"), true}};
    net.resolved = {ip("203.0.113.5")};
  }
  ~rig() {
    stop.fire();
    if (th.joinable()) th.join();
  }
  // For set-ups that fail: runs to the end on this thread.
  Error runOnce() {
    EXPECT_FALSE(writeSpec(spec, specPath));
    return runTunnel(specPath, stop, net, clk, log);
  }
  void start() {
    EXPECT_FALSE(writeSpec(spec, specPath));
    th = std::thread([this] {
      result = runTunnel(specPath, stop, net, clk, log);
      done = true;
      clk.end();
    });
  }
  Error finish() {
    stop.fire();
    th.join();
    return result.value_or(Error("never ran"));
  }
  beat heartbeat() { return readBeatAt(beatPath, unixNow()).first; }
  std::string rawBeat() { return sys::readFile(beatPath).value_or(""); }
  // Brings the tunnel up, takes its first heartbeat and stops it.
  beat upAndDown() {
    start();
    EXPECT_TRUE(clk.paused());
    beat b = heartbeat();
    EXPECT_FALSE(finish());
    return b;
  }
  // The error heartbeat a failed set-up must leave.
  void expectErrorBeat(const std::string& text) {
    auto raw = rawBeat();
    auto [b, live] = readBeatAt(beatPath, unixNow());
    EXPECT_FALSE(live);
    EXPECT_EQ(b.Error, text);
    EXPECT_EQ(b.PID, sys::pid());
    EXPECT_EQ(b.Beat, clk.unixTime());
    EXPECT_EQ(b.Server, "");
    EXPECT_EQ(b.Since, 0);
    EXPECT_EQ(raw.find("\"notes\""), std::string::npos) << raw;
  }
};

// A second uplink: interface 4 ("wlan0", index 6) behind 10.4.0.1, with a
// default route of the metric given (none when 0).
void secondUplink(fakeNet& n, uint32_t metric) {
  if (metric) n.rows.push_back({4, 0, ip("10.4.0.1"), 0xffffffff, metric});
  n.ifs[{4, false}] = {true, true, 0, 1500};
  n.indexes[4] = 6;
  n.names[3] = "eth0";
  n.names[4] = "wlan0";
}

// The calls the monitor made to follow the uplink, after set-up.
std::vector<std::string> follows(fakeNet& n) {
  auto log = n.log();
  std::vector<std::string> out;
  // Set-up ends with the first keepalive.
  for (auto it = std::find(log.begin(), log.end(), kKeepalive25); it != log.end(); ++it)
    for (const char* p : {"ifIndex", "bind4", "addRoute", "deleteRoute", "roam"})
      if (it->rfind(p, 0) == 0) out.push_back(*it);
  return out;
}

TEST(TunnelKeys, HexOnlyForExactly32Bytes) {
  EXPECT_EQ(b64hex(kPeer).value_or(""), kPeerHex);
  std::string tail;
  for (int i = 0; i < 28; i++) tail += "10";
  EXPECT_EQ(b64hex(base64(std::string("\x00\x01\xfe\xff", 4) + std::string(28, '\x10'))).value_or(""), "0001feff" + tail);
  for (std::string bad : {base64(std::string(31, 'k')), base64(std::string(33, 'k')), std::string(""),
                          kPeer.substr(0, 43), kPeer.substr(0, 42) + "!=", kPeer + "\n", " " + kPeer.substr(1)})
    EXPECT_EQ(errorOf(b64hex(bad)), "bad key") << bad;
}

TEST(TunnelKeys, DamagedKeyFailsBeforeAnyNetworkCall) {
  for (auto [priv, peer] : {std::pair{base64(std::string(31, 'k')), kPeer}, {kPriv, base64(std::string(33, 'k'))},
                            {std::string("AAAA*AAA"), kPeer}, {kPriv, std::string("")}}) {
    rig r;
    r.spec.Priv = priv;
    r.spec.PeerPub = peer;
    EXPECT_EQ(r.runOnce().msg, "the tunnel keys are damaged; sign out and in again");
    EXPECT_TRUE(r.net.log().empty());
    r.expectErrorBeat("the tunnel keys are damaged; sign out and in again");
    EXPECT_FALSE(sys::exists(r.specPath));
  }
}

TEST(TunnelSpecFile, BadFilesFailWithTheirTextAndAreConsumed) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: no file at all
    bool parses;                      // parse errors leave the stop marker alone
  } cases[] = {
      {"missing", std::nullopt, false},
      {"empty", "", false},
      {"truncated", R"({"server":"nyc-1","city":"New)", false},
      {"wrong type", R"({"server":"nyc-1","port":"51820"})", false},
      {"not an object", "[1,2]", false},
  };
  for (auto& c : cases) {
    rig r;
    ASSERT_FALSE(sys::writeFile(r.stopPath, "", 0600));
    if (c.text) ASSERT_FALSE(sys::writeFile(r.specPath, *c.text, 0600));
    Error e = runTunnel(r.specPath, r.stop, r.net, r.clk);
    ASSERT_TRUE(e) << c.name;
    if (c.text) EXPECT_EQ(e.msg, parseSpec(*c.text).error()) << c.name;
    r.expectErrorBeat(e.msg);
    EXPECT_FALSE(sys::exists(r.specPath)) << c.name;
    EXPECT_TRUE(sys::exists(r.stopPath)) << c.name;
    EXPECT_TRUE(r.net.log().empty()) << c.name;
  }
}

TEST(TunnelSpecFile, MissingFieldsAndBadAddressFailCleanly) {
  {
    rig r;
    ASSERT_FALSE(sys::writeFile(r.specPath, R"({"port":51820,"mtu":1420})", 0600));
    EXPECT_EQ(runTunnel(r.specPath, r.stop, r.net, r.clk).msg, "the tunnel keys are damaged; sign out and in again");
  }
  for (const char* address : {"nope", "", "10.66.0.7/32", "10.66.0.256"}) {
    rig r;
    ASSERT_FALSE(sys::writeFile(r.stopPath, "", 0600));
    r.spec.Address = address;
    Error e = r.runOnce();
    EXPECT_EQ(e.msg, "invalid CIDR address: " + std::string(address) + "/32");
    r.expectErrorBeat(e.msg);
    EXPECT_TRUE(r.net.log().empty());
    EXPECT_FALSE(sys::exists(r.stopPath)) << "a parsed spec clears the old marker";
    EXPECT_FALSE(sys::exists(r.specPath));
  }
}

TEST(TunnelResolve, FirstIPv4AnswerIsTheEndpoint) {
  struct Case {
    const char* name;
    std::vector<ipAddr> answers;
    const char* failure;  // nullptr: comes up
    const char* endpoint;
  } cases[] = {
      {"only IPv6", {ip("2001:db8::1"), ip("2001:db8::2")}, "the server has no IPv4 address", nullptr},
      {"nothing", {}, "couldn’t find the New York server", nullptr},
      {"mapped", {ip("2001:db8::1"), ip("::ffff:203.0.113.9")}, nullptr, "203.0.113.9:51820"},
      {"v6 first", {ip("2001:db8::1"), ip("198.51.100.4"), ip("203.0.113.5")}, nullptr, "198.51.100.4:51820"},
      {"ffff not mapped", {ip("1::ffff:203.0.113.9"), ip("203.0.113.5")}, nullptr, "203.0.113.5:51820"},
  };
  for (auto& c : cases) {
    rig r;
    r.net.resolved = c.answers;
    if (c.failure) {
      EXPECT_EQ(r.runOnce().msg, c.failure) << c.name;
      r.expectErrorBeat(c.failure);
      EXPECT_EQ(r.net.log(), std::vector<std::string>{"resolve vpn.example"}) << c.name;
      continue;
    }
    r.upAndDown();
    auto sets = r.net.calls("set private_key");
    ASSERT_EQ(sets.size(), 1u) << c.name;
    EXPECT_NE(sets[0].find("\nendpoint=" + std::string(c.endpoint) + "\n"), std::string::npos) << sets[0];
  }
  rig r;
  r.net.fail["resolve"] = "no such host";
  EXPECT_EQ(r.runOnce().msg, "couldn’t find the New York server");
}

// The parser admits only 1..65535; both ends reach the device as written.
TEST(TunnelResolve, PortReachesTheDeviceAsWritten) {
  for (auto [port, text] : {std::pair<int64_t, const char*>{1, ":1\n"}, {65535, ":65535\n"}}) {
    rig r;
    r.spec.Port = port;
    r.upAndDown();
    auto sets = r.net.calls("set private_key");
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_NE(sets[0].find(std::string("endpoint=203.0.113.5") + text), std::string::npos) << port;
  }
}

TEST(TunnelUplink, BestDefaultRoute) {
  struct Case {
    const char* name;
    std::vector<routeRow> rows;
    uint64_t exclude;
    uint64_t luid;  // 0: none qualifies
    const char* hop;
  } cases[] = {
      {"stale adapter ignored", {{9, 0, ip("10.9.0.1"), 0xffffffff, 0}, {3, 0, ip("192.168.1.1"), 0xffffffff, 50}}, 9,
       3, "192.168.1.1"},
      {"equal cost: earlier wins", {{4, 0, ip("10.4.0.1"), 0xffffffff, 15}, {3, 0, ip("192.168.1.1"), 0xffffffff, 10}},
       0, 4, "10.4.0.1"},
      {"cheaper later wins", {{4, 0, ip("10.4.0.1"), 0xffffffff, 16}, {3, 0, ip("192.168.1.1"), 0xffffffff, 10}}, 0, 3,
       "192.168.1.1"},
      {"lifetime 0 skipped", {{3, 0, ip("192.168.1.1"), 0, 0}, {4, 0, ip("10.4.0.1"), 0xffffffff, 900}}, 0, 4,
       "10.4.0.1"},
      {"disconnected skipped", {{6, 0, ip("10.6.0.1"), 0xffffffff, 0}, {4, 0, ip("10.4.0.1"), 0xffffffff, 900}}, 0, 4,
       "10.4.0.1"},
      {"unreadable interface skipped", {{8, 0, ip("10.8.0.1"), 0xffffffff, 0}}, 0, 0, nullptr},
      {"not a default route", {{3, 8, ip("192.168.1.1"), 0xffffffff, 0}}, 0, 0, nullptr},
      {"costs add in 64 bits", {{3, 0, ip("192.168.1.1"), 0xffffffff, 0xffffffff}, {4, 0, ip("10.4.0.1"), 0xffffffff, 0}},
       0, 4, "10.4.0.1"},
      {"empty table", {}, 0, 0, nullptr},
  };
  for (auto& c : cases) {
    fakeNet net;
    net.ifs[{3, false}] = {true, true, 5, 1500};
    net.ifs[{4, false}] = {true, true, 0, 1500};
    net.ifs[{6, false}] = {false, true, 0, 1500};
    net.ifs[{9, false}] = {true, true, 0, 1500};
    net.rows = c.rows;
    auto got = physicalDefault(net, c.exclude);
    if (!c.luid) {
      EXPECT_EQ(errorOf(got), "no internet connection found") << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(got->luid, c.luid) << c.name;
    EXPECT_EQ(got->nextHop.text(), c.hop) << c.name;
  }
  fakeNet net;
  net.fail["routes4"] = "access denied";
  EXPECT_EQ(errorOf(physicalDefault(net, 0)), "access denied");
}

TEST(TunnelUplink, StaleAdapterAndMissingUplinkInSetUp) {
  {
    rig r;
    r.net.stale = 9;
    r.net.rows.insert(r.net.rows.begin(), routeRow{9, 0, ip("10.9.0.1"), 0xffffffff, 0});
    r.net.ifs[{9, false}] = {true, true, 0, 1500};
    r.upAndDown();
    EXPECT_EQ(r.net.count("addRoute 3 203.0.113.5/32 via 192.168.1.1 m0"), 1u);
  }
  rig r;
  r.net.rows.clear();
  EXPECT_EQ(r.runOnce().msg, "no internet connection found");
  r.expectErrorBeat("no internet connection found");
  EXPECT_EQ(r.net.count("createAdapter"), 0u);
}

TEST(TunnelBringUp, MtuFollowsTheUplink) {
  struct Case {
    uint32_t uplink;  // 0: the uplink does not tell
    int64_t asked;
    int64_t mtu;
  } cases[] = {{1300, 1420, 1280}, {1500, 1420, 1420}, {1400, 1420, 1340}, {1400, 1300, 1300}, {0, 1420, 1420}};
  for (auto& c : cases) {
    rig r;
    r.spec.MTU = c.asked;
    r.net.ifs[{3, false}].nlMtu = c.uplink;
    beat b = r.upAndDown();
    auto m = std::to_string(c.mtu);
    EXPECT_EQ(b.Notes.rfind("tunnel MTU " + m + "; ", 0), 0u) << b.Notes;
    EXPECT_EQ(r.net.count("createAdapter " + m), 1u) << c.uplink;
    EXPECT_EQ(r.net.count("setIf 77 v4 auto=0 metric=0 mtu=" + m), 1u) << c.uplink;
  }
}

// The whole set-up against a clean system, in order, then the stop and the clean-up.
TEST(TunnelBringUp, StepsInOrderThenCleanUp) {
  rig r;
  r.spec.DNS = {"2606:4700::1111", " 1.0.0.1 ", "Custom", "9.9.9.9", "::ffff:1.2.3.4"};
  r.spec.Allowed = {"0.0.0.0/0", "::/0", "10.66.0.1/32", "fd00::/8", "10.1.2.3"};
  ASSERT_FALSE(sys::writeFile(r.stopPath, "", 0600));  // left over from an earlier tunnel
  r.net.scriptGet(std::string("private_key=x\nlisten_port=41000\nerrno=0\n\n"));
  r.start();
  ASSERT_TRUE(r.clk.paused());
  ASSERT_TRUE(r.clk.pass());
  EXPECT_FALSE(r.done);
  EXPECT_FALSE(r.finish());
  EXPECT_FALSE(sys::exists(r.beatPath));
  EXPECT_FALSE(sys::exists(r.specPath));

  auto log = r.net.log();
  // Up to the monitor's first look at the device.
  auto monitor = std::find(std::find(log.begin(), log.end(), kKeepalive25), log.end(), "get");
  std::vector<std::string> setup(log.begin(), monitor);
  std::vector<std::string> want = {
      "resolve vpn.example",
      "staleAdapter",
      "routes4",
      "getIf 3 v4",
      "addresses",
      "routes6",
      "getIf 3 v4",
      "createAdapter 1420",
      "createDevice 77",
      "set private_key=" + hexOf('\x01') + "\nreplace_peers=true\npublic_key=" + kPeerHex +
          "\nendpoint=203.0.113.5:51820\nreplace_allowed_ips=true\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"
          "allowed_ip=10.66.0.1/32\nallowed_ip=fd00::/8\nallowed_ip=10.1.2.3\n",
      "up",
      "setAddresses 77 10.66.0.7/32",
      "setDNS 77 1.0.0.1 9.9.9.9",
      "getIf 77 v4",
      "setIf 77 v4 auto=0 metric=0 mtu=1420",
      "getIf 77 v6",
      "setIf 77 v6 auto=0 metric=0 mtu=1280",
      "ifIndex 3",
      "bind4 5",
      "get",
      // Before the first route, the server's included; only the parsed
      // resolvers, IPv4 ones as the adapter got them.
      "raiseFirewall 77 203.0.113.5:51820 from 41000 dns 1.0.0.1 9.9.9.9",
      "addRoute 3 203.0.113.5/32 via 192.168.1.1 m0",
      "addRoute 77 0.0.0.0/1 via 0.0.0.0 m0",
      "addRoute 77 128.0.0.0/1 via 0.0.0.0 m0",
      "addRoute 77 ::/1 via :: m0",
      "addRoute 77 8000::/1 via :: m0",
      "addRoute 77 10.66.0.1/32 via 0.0.0.0 m0",
      "addRoute 77 fd00::/8 via :: m0",
      kKeepalive25,
      // Each pass of the monitor looks at the uplink and the networks before the device.
      "routes4",
      "getIf 3 v4",
      "addresses",
      "routes6",
  };
  EXPECT_EQ(setup, want);
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
            (std::vector<std::string>{"deleteRoute 3 203.0.113.5/32 via 192.168.1.1 m0", "close", "lowerFirewall"}));
}

// The lines of the log that start with one of these.
std::vector<std::string> only(const std::vector<std::string>& log, std::initializer_list<const char*> heads) {
  std::vector<std::string> out;
  for (auto& line : log)
    for (const char* h : heads)
      if (line.rfind(h, 0) == 0) {
        out.push_back(line);
        break;
      }
  return out;
}

TEST(TunnelRecord, EachChangeBeyondTheAdapterIsOnRecordFirst) {
  rig r;
  loggedStore store(r.net);
  changeLog log(store);
  r.log = &log;
  r.net.kept = {{"resolv.conf", std::string("nameserver 192.168.1.1\n"), "nameserver 1.1.1.1\n"}};
  secondUplink(r.net, 0);
  r.start();
  ASSERT_TRUE(r.clk.paused());
  // The uplink moves: the new route is on record before it goes in, the old
  // one leaves the record once it is gone.
  r.net.change([](fakeNet& n) { n.rows = {{4, 0, ip("10.4.0.1"), 0xffffffff, 5}}; });
  ASSERT_TRUE(r.clk.pass(2));
  EXPECT_FALSE(r.finish());
  std::vector<std::string> want = {
      "record dns:resolv.conf",
      "setDNS 77 1.1.1.1 1.0.0.1",
      "record dns:resolv.conf firewall",
      "raiseFirewall 77 203.0.113.5:51820 from 0 dns 1.1.1.1 1.0.0.1",
      "record dns:resolv.conf firewall route:3>192.168.1.1",
      "addRoute 3 203.0.113.5/32 via 192.168.1.1 m0",
      "record dns:resolv.conf firewall route:3>192.168.1.1 route:4>10.4.0.1",
      "addRoute 4 203.0.113.5/32 via 10.4.0.1 m0",
      "deleteRoute 3 203.0.113.5/32 via 192.168.1.1 m0",
      "record dns:resolv.conf firewall route:4>10.4.0.1",
      // The clean end: its own undo, then the record goes.
      "deleteRoute 4 203.0.113.5/32 via 10.4.0.1 m0",
      "close",
      "restoreDNS resolv.conf",
      "lowerFirewall",
      "record removed",
  };
  EXPECT_EQ(only(r.net.log(), {"record", "setDNS", "raiseFirewall", "addRoute 3", "addRoute 4", "deleteRoute", "close",
                               "restoreDNS", "lowerFirewall"}),
            want);
  EXPECT_FALSE(store.text);
}

TEST(TunnelRecord, AChangeThatCannotGoOnRecordIsNotMade) {
  for (const char* step : {"record dns", "record dns:resolv.conf firewall", "record dns:resolv.conf firewall route"}) {
    rig r;
    loggedStore store(r.net);
    changeLog log(store);
    r.log = &log;
    r.net.kept = {{"resolv.conf", std::string("a\n"), "b\n"}};
    r.net.fail[step] = "disk full";
    Error e = r.runOnce();
    EXPECT_EQ(e.msg, "couldn\u2019t keep a record of the tunnel\u2019s changes: disk full") << step;
    r.expectErrorBeat(e.msg);
    auto made = only(r.net.log(), {"setDNS", "raiseFirewall", "addRoute 3"});
    EXPECT_EQ(made.size(), std::string(step) == "record dns" ? 0u : std::string(step).ends_with("firewall") ? 1u : 2u)
        << step;
    EXPECT_EQ(r.net.log().back(), "record removed") << step;
  }
}

TEST(TunnelBringUp, FatalFailuresUndoWhatWasMade) {
  struct Case {
    const char* key;
    const char* text;
    bool closed;
    bool firewall;  // raised, so lowered last
  } cases[] = {
      {"createAdapter", "couldn’t create the Tarn adapter: no driver", false, false},
      {"createDevice", "couldn’t create the Tarn adapter: no driver", false, false},
      {"set private_key", "tunnel settings: no driver", true, false},
      {"up", "no driver", true, false},
      {"setAddresses", "adapter address: no driver", true, false},
      // No tunnel runs unprotected, and no route was made for it.
      {"raiseFirewall", "couldn’t raise the firewall: no driver", true, true},
  };
  for (auto& c : cases) {
    rig r;
    r.net.fail[c.key] = "no driver";
    // On a thread: a set-up that wrongly goes on to the monitor is stopped, not waited for.
    r.start();
    ASSERT_TRUE(r.clk.paused()) << c.key;
    EXPECT_TRUE(r.done) << c.key << ": the tunnel is up";
    EXPECT_EQ(r.finish().msg, c.text);
    r.expectErrorBeat(c.text);
    auto log = r.net.log();
    EXPECT_EQ(r.net.count("close"), c.closed ? 1u : 0u) << c.key;
    if (c.closed) EXPECT_EQ(log[log.size() - (c.firewall ? 2 : 1)], "close") << c.key;
    EXPECT_EQ(r.net.count("deleteRoute"), 0u) << c.key;
    EXPECT_EQ(r.net.count("addRoute"), 0u) << c.key;
    EXPECT_EQ(r.net.count("raiseFirewall"), c.firewall ? 1u : 0u) << c.key;
    EXPECT_EQ(r.net.count("lowerFirewall"), c.firewall ? 1u : 0u) << c.key;
    if (c.firewall) EXPECT_EQ(log.back(), "lowerFirewall") << c.key;
    EXPECT_EQ(r.net.count(kKeepalive25), 0u) << c.key;
  }
}

TEST(TunnelBringUp, LineBreakInAllowedNeverReachesTheDevice) {
  rig r;
  r.spec.Allowed = {"0.0.0.0/0\nlisten_port=1"};
  EXPECT_EQ(r.runOnce().msg, "\"allowed\": an entry holds a control character");
  EXPECT_TRUE(r.net.log().empty());
}

TEST(TunnelBringUp, SoftFailuresBecomeNotes) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> fail;
    bool bindable;
    const char* note;  // between the MTU note and the ready note
    size_t binds;
    size_t deletes;
  } cases[] = {
      {"server route", {{"addRoute 3 ", "route exists"}}, true, "firewall up; server route: route exists", 1, 0},
      {"no interface row", {{"ifIndex", "no row"}}, true, "adapter: no row; firewall up", 0, 1},
      {"bind refused", {{"bind4", "not bindable"}}, true, "bind: not bindable; firewall up", 1, 1},
      {"cannot bind", {}, false, "firewall up", 0, 1},
      {"dns", {{"setDNS", "no such function"}}, true, "dns: no such function; firewall up", 1, 1},
      {"dns and server route",
       {{"setDNS", "refused"}, {"addRoute 3 ", "route exists"}},
       true,
       "dns: refused; firewall up; server route: route exists",
       1,
       0},
      {"silent ones",
       {{"addRoute 77", "x"}, {"getIf 77 v4", "x"}, {"setIf 77 v6", "x"}, {"set public_key", "x"}},
       true,
       "firewall up",
       1,
       1},
  };
  for (auto& c : cases) {
    rig r;
    r.net.fail = c.fail;
    r.net.bindable = c.bindable;
    beat b = r.upAndDown();
    EXPECT_TRUE(std::regex_match(b.Notes, std::regex("tunnel MTU 1420; " + std::string(c.note) + "; " +
                                                     "ready in \\d+ ms; no handshake yet, received 0 bytes, sent 0 bytes")))
        << c.name << ": " << b.Notes;
    EXPECT_EQ(r.net.count("bind4"), c.binds) << c.name;
    EXPECT_EQ(r.net.count("deleteRoute"), c.deletes) << c.name;
    // The tunnel stayed up; the firewall is lowered after it.
    EXPECT_EQ(r.net.log().back(), "lowerFirewall") << c.name;
    EXPECT_EQ(r.net.count("lowerFirewall"), 1u) << c.name;
  }
}

// What the spec asks is weighed against the system before anything is made:
// a refusal is one error heartbeat and no adapter, route or firewall.
TEST(TunnelBringUp, RefusedReachMakesNothing) {
  struct Case {
    const char* name;
    std::function<void(rig&)> change;
    const char* error;  // nullptr: comes up
  } cases[] = {
      {"another host on the uplink", [](rig& r) { r.spec.Address = "192.168.1.50"; },
       "the tunnel settings ask for the address 192.168.1.50, which another network on this computer uses; connect again"},
      {"the uplink's network routed", [](rig& r) { r.spec.Allowed = {"192.168.1.0/24"}; },
       "the tunnel settings would route 192.168.1.0/24 into the tunnel, which another network on this computer uses; "
       "connect again"},
      {"a name for loopback",
       [](rig& r) {
         r.spec.Endpoint = "localhost";
         r.net.resolved = {ip("::1"), ip("127.0.0.1")};
       },
       "the tunnel settings name a server at 127.0.0.1, which isn\u2019t an address on the internet; connect again"},
      {"addresses unreadable", [](rig& r) { r.net.fail["addresses"] = "access denied"; },
       "couldn\u2019t read this computer\u2019s network addresses: access denied"},
      // A Tarn adapter an earlier run left is ours: its address is no other network's.
      {"the stale adapter's own address",
       [](rig& r) {
         r.net.stale = 9;
         r.net.addrs.push_back({9, *parsePrefix("10.66.0.7/32"), true});
       },
       nullptr},
      {"the same address on another adapter",
       [](rig& r) { r.net.addrs.push_back({9, *parsePrefix("10.66.0.7/32"), true}); },
       "the tunnel settings ask for the address 10.66.0.7, which another network on this computer uses; connect again"},
      // Every account's traffic to it would stay on this computer.
      {"a public address", [](rig& r) { r.spec.Address = "1.1.1.1"; },
       "the tunnel settings ask for the address 1.1.1.1, which isn\u2019t a private address; connect again"},
      {"a network behind the router",
       [](rig& r) {
         r.net.rows.push_back({3, 16, ip("192.168.1.1"), 0xffffffff, 100, ip("10.99.0.0")});
         r.spec.Allowed = {"0.0.0.0/0", "10.99.1.0/24"};
       },
       "the tunnel settings would route 10.99.1.0/24 into the tunnel, which this computer reaches through another "
       "network; connect again"},
      {"an IPv6 network behind the router",
       [](rig& r) {
         r.net.rows6.push_back({3, 32, ip("fe80::1"), 0xffffffff, 100, ip("fd99::")});
         r.spec.Allowed = {"0.0.0.0/0", "::/0", "fd99:0:1::/48"};
       },
       "the tunnel settings would route fd99:0:1::/48 into the tunnel, which this computer reaches through another "
       "network; connect again"},
      {"an address behind the router",
       [](rig& r) {
         r.net.rows.push_back({3, 16, ip("192.168.1.1"), 0xffffffff, 100, ip("10.66.0.0")});
       },
       "the tunnel settings ask for the address 10.66.0.7, which this computer reaches through another network; "
       "connect again"},
      // An interface with no address is taken as its settings say; unreadable, as up.
      {"a route through an unreadable interface",
       [](rig& r) {
         r.net.rows.push_back({9, 24, ip("0.0.0.0"), 0xffffffff, 0, ip("10.88.0.0")});
         r.spec.Allowed = {"10.88.0.0/24"};
       },
       "the tunnel settings would route 10.88.0.0/24 into the tunnel, which this computer reaches through another "
       "network; connect again"},
      {"a route through a disconnected interface",
       [](rig& r) {
         r.net.rows.push_back({9, 24, ip("0.0.0.0"), 0xffffffff, 0, ip("10.88.0.0")});
         r.net.ifs[{9, false}] = {false, true, 0, 1500};
         r.spec.Allowed = {"10.88.0.0/24"};
       },
       nullptr},
      {"a route through a down adapter with an address",
       [](rig& r) {
         r.net.rows.push_back({9, 24, ip("0.0.0.0"), 0xffffffff, 0, ip("10.88.0.0")});
         r.net.addrs.push_back({9, *parsePrefix("10.88.0.2/24"), false});
         r.spec.Allowed = {"10.88.0.0/24"};
       },
       nullptr},
      // What an earlier run of ours left: the stale adapter's routes and the server's.
      {"our own routes from before",
       [](rig& r) {
         r.net.stale = 9;
         r.net.rows.push_back({9, 16, ip("0.0.0.0"), 0xffffffff, 0, ip("10.66.0.0")});
         r.net.rows.push_back({3, 32, ip("192.168.1.1"), 0xffffffff, 0, ip("203.0.113.5")});
         r.spec.Allowed = {"0.0.0.0/0", "203.0.113.5/32"};
       },
       nullptr},
  };
  for (auto& c : cases) {
    rig r;
    c.change(r);
    if (!c.error) {
      r.upAndDown();
      EXPECT_EQ(r.net.count("createAdapter"), 1u) << c.name;
      continue;
    }
    r.start();
    ASSERT_TRUE(r.clk.paused()) << c.name;
    EXPECT_TRUE(r.done) << c.name << ": the tunnel is up";
    EXPECT_EQ(r.finish().msg, c.error) << c.name;
    r.expectErrorBeat(c.error);
    EXPECT_FALSE(sys::exists(r.specPath)) << c.name;
    for (const char* call : {"createAdapter", "createDevice", "set", "setAddresses", "addRoute", "raiseFirewall"})
      EXPECT_EQ(r.net.count(call), 0u) << c.name << ": " << call;
  }
}

TEST(TunnelFirewall, RaisedOnlyWhenTheTunnelCarriesTheWholeInternet) {
  auto publicOnly = splitList(kPublicOnly);
  auto reordered = publicOnly;
  std::reverse(reordered.begin(), reordered.end());
  auto short1 = publicOnly;
  short1.erase(short1.begin() + 3);
  const std::string plan = "raiseFirewall 77 203.0.113.5:51820 from 0 dns ";
  struct Case {
    const char* name;
    std::vector<std::string> allowed, dns;
    std::string raise;  // "" for no firewall
  } cases[] = {
      {"everything", {"0.0.0.0/0", "::/0"}, {"1.1.1.1", "1.0.0.1"}, plan + "1.1.1.1 1.0.0.1"},
      {"IPv4 only, loosely written", {" 0.0.0.0/0 "}, {"1.1.1.1"}, plan + "1.1.1.1"},
      {"public only keeps the local network", publicOnly, {"10.66.0.1"}, plan + "10.66.0.1 localNet"},
      {"public only in another order", reordered, {"10.66.0.1"}, plan + "10.66.0.1 localNet"},
      // Resolver texts that are not plain addresses never reach the plan.
      {"odd resolvers", {"0.0.0.0/0"}, {"1.1.1.1; flush ruleset", "8.8.8.8 }", "9.9.9.9", "::1"}, plan + "9.9.9.9"},
      {"split tunnel", {"10.66.0.0/16", "192.0.2.0/24"}, {"1.1.1.1"}, ""},
      {"public only less one range", short1, {"1.1.1.1"}, ""},
      {"IPv6 only", {"::/0"}, {"1.1.1.1"}, ""},
      {"nothing", {}, {"1.1.1.1"}, ""},
  };
  for (auto& c : cases) {
    rig r;
    r.spec.Allowed = c.allowed;
    r.spec.DNS = c.dns;
    beat b = r.upAndDown();
    auto raised = r.net.calls("raiseFirewall");
    EXPECT_EQ(raised, c.raise.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.raise}) << c.name;
    EXPECT_EQ(b.Notes.find("firewall up; ready in") != std::string::npos, !c.raise.empty()) << c.name << ": " << b.Notes;
    EXPECT_EQ(r.net.count("lowerFirewall"), c.raise.empty() ? 0u : 1u) << c.name;
    if (c.raise.empty()) continue;
    // The probe's way out is the allowed account's alone.
    EXPECT_EQ(r.net.raised.value_or(firewallPlan{}).account, svc::currentAccount()) << c.name;
    EXPECT_FALSE(svc::currentAccount().empty());
    // Before the first route, the server's included; lowered after the device is gone.
    auto log = r.net.log();
    auto at = std::find(log.begin(), log.end(), c.raise);
    auto firstRoute = std::find_if(log.begin(), log.end(), [](auto& l) { return l.rfind("addRoute", 0) == 0; });
    EXPECT_LT(at, firstRoute) << c.name;
    EXPECT_EQ(log.back(), "lowerFirewall") << c.name;
    EXPECT_EQ(log[log.size() - 2], "close") << c.name;
  }
}

// Several tunnels watched at once, each on its own clock.
TEST(TunnelMonitor, HandshakeKeepaliveUntieAndStop) {
  // Keepalive off; the handshake shows on the second pass (the first reading
  // went to the firewall's plan, the next one fails).
  rig quiet;
  quiet.spec.Keepalive = false;
  const int64_t start = quiet.clk.unixTime(), hs = start - 3;
  const std::string counters = "public_key=" + kPeerHex + "\nrx_bytes=5\nrx_bytes=812\ntx_bytes=604\nbogus\n" +
                               "last_handshake_time_sec=" + std::to_string(hs) + "\nerrno=0\n\n";
  quiet.net.scriptGet(std::string("rx_bytes=1\nlast_handshake_time_sec=0\n"));
  quiet.net.scriptGet(std::unexpected(std::string("device gone")));
  quiet.net.steadyGet(counters);
  // Keepalive on with a handshake: nothing more is sent.
  rig keep;
  keep.net.steadyGet(counters);
  // Never a handshake, never bound.
  rig unbound;
  unbound.net.bindable = false;
  unbound.net.steadyGet(std::string("rx_bytes=x12\ntx_bytes=99999999999999999999\nlast_handshake_time_sec=\n"));
  // Never a handshake, bound at set-up until the untie; then the uplink moves.
  rig bound;
  secondUplink(bound.net, 50);
  // Never a handshake, no interface row so never bound; the untie still happens once.
  rig rowless;
  rowless.net.fail["ifIndex"] = "no row";

  rig* all[] = {&quiet, &keep, &unbound, &bound, &rowless};
  for (rig* r : all) {
    r->start();
    ASSERT_TRUE(r->clk.paused());
  }

  EXPECT_EQ(quiet.heartbeat().HS, 0);
  ASSERT_TRUE(quiet.clk.pass());
  beat b = quiet.heartbeat();
  EXPECT_EQ(b.RX, 812);
  EXPECT_EQ(b.TX, 604);
  EXPECT_EQ(b.HS, hs);
  EXPECT_EQ(b.Server, "nyc-1");
  EXPECT_EQ(b.Since, start);
  EXPECT_EQ(b.Notes, "tunnel MTU 1420; firewall up; ready in 0 ms; first handshake after 200 ms; "
                     "handshake 3s ago, received 812 bytes, sent 604 bytes");
  // A pass every 200 ms until 5 s after set-up, then every second.
  ASSERT_TRUE(quiet.clk.pass(23));
  EXPECT_EQ(quiet.clk.asked, 200ms);
  ASSERT_TRUE(quiet.clk.pass());
  EXPECT_EQ(quiet.clk.asked, 1000ms);
  ASSERT_TRUE(keep.clk.pass(3));

  // The untie comes with the pass 2 s after set-up, not one before.
  for (rig* r : {&unbound, &bound, &rowless}) {
    ASSERT_TRUE(r->clk.pass(9));
    EXPECT_EQ(r->heartbeat().Notes.find(kUntie), std::string::npos);
    EXPECT_EQ(r->net.count(kKeepalive25), 1u);
    ASSERT_TRUE(r->clk.pass());
    EXPECT_NE(r->heartbeat().Notes.find(kUntie), std::string::npos);
  }
  // Untied, a move takes the server route along and binds nothing again.
  bound.net.change([](fakeNet& n) { n.rows[1].metric = 1; });
  ASSERT_TRUE(bound.clk.pass());
  EXPECT_EQ(follows(bound.net), (std::vector<std::string>{"bind4 0", "addRoute 4 203.0.113.5/32 via 10.4.0.1 m0",
                                                           "deleteRoute 3 203.0.113.5/32 via 192.168.1.1 m0", "roam"}));
  for (rig* r : {&unbound, &bound, &rowless}) ASSERT_TRUE(r->clk.pass(2));

  EXPECT_EQ(quiet.net.count(kKeepalive0), 1u);
  EXPECT_EQ(quiet.net.count(kKeepalive25), 1u);
  EXPECT_EQ(quiet.net.count("bind4 0"), 0u);
  EXPECT_EQ(quiet.heartbeat().Notes.find(kUntie), std::string::npos);
  EXPECT_EQ(keep.net.count("set public_key"), 1u);
  EXPECT_EQ(keep.net.count("bind4 0"), 0u);

  for (rig* r : {&unbound, &bound, &rowless}) {
    beat u = r->heartbeat();
    size_t at = u.Notes.find(kUntie);
    EXPECT_EQ(u.Notes.find(kUntie, at + 1), std::string::npos) << u.Notes;
    EXPECT_EQ(r->net.count(kKeepalive25), 2u);
    EXPECT_EQ(u.HS, 0);
  }
  EXPECT_EQ(unbound.net.count("bind4"), 0u);
  EXPECT_EQ(unbound.heartbeat().Notes, "tunnel MTU 1420; firewall up; ready in 0 ms; " + std::string(kUntie) +
                                           "; no handshake yet, received 0 bytes, sent 0 bytes");
  EXPECT_EQ(bound.net.calls("bind4"), (std::vector<std::string>{"bind4 5", "bind4 0"}));
  EXPECT_EQ(rowless.net.calls("bind4"), std::vector<std::string>{"bind4 0"});
  EXPECT_EQ(rowless.heartbeat().Notes.find("tunnel MTU 1420; adapter: no row; firewall up; ready in "), 0u);

  // The marker ends a tunnel at its next pass.
  ASSERT_FALSE(sys::writeFile(quiet.stopPath, "", 0600));
  EXPECT_FALSE(quiet.done);
  ASSERT_TRUE(quiet.clk.pass());
  EXPECT_TRUE(quiet.done);
  EXPECT_FALSE(sys::exists(quiet.stopPath));
  EXPECT_FALSE(sys::exists(quiet.beatPath));
  EXPECT_EQ(quiet.net.log().back(), "lowerFirewall");
  EXPECT_FALSE(quiet.finish());

  // The stop signal ends the others at once.
  for (rig* r : {&keep, &unbound, &bound, &rowless}) {
    EXPECT_FALSE(r->done);
    EXPECT_FALSE(r->finish());
    EXPECT_FALSE(sys::exists(r->beatPath));
    EXPECT_EQ(r->net.log().back(), "lowerFirewall");
  }
}

// The adapter goes under a running tunnel (switched off, a driver update, a
// network reset) while handshakes still complete: the tunnel ends at the next
// pass with an error heartbeat, and undoes what it made. So it does when the
// adapter is gone by the first pass.
TEST(TunnelMonitor, ALostAdapterEndsTheTunnel) {
  const std::string why = "the Tarn adapter was switched off or removed",
                    text = why + "; connect again";
  const std::string live =
      "rx_bytes=10\ntx_bytes=20\nlast_handshake_time_sec=" + std::to_string(unixNow()) + "\nerrno=0\n\n";
  rig later, first;
  later.net.steadyGet(live);
  first.net.steadyGet(live);
  first.net.lose(why);
  later.start();
  first.start();
  ASSERT_TRUE(later.clk.paused());
  ASSERT_TRUE(later.clk.pass(3));
  EXPECT_TRUE(readBeatAt(later.beatPath, unixNow()).second);
  ASSERT_FALSE(later.done);
  // Every pass looks at the uplink first.
  const size_t looks = later.net.count("routes4");
  later.net.lose(why);
  ASSERT_TRUE(later.clk.pass());
  ASSERT_TRUE(fakeNet::eventually([&] { return first.done && later.done; }));
  EXPECT_EQ(later.net.count("routes4"), looks) << "no pass after the loss";

  for (rig* r : {&later, &first}) {
    EXPECT_EQ(r->finish().msg, text);
    r->expectErrorBeat(text);
    auto log = r->net.log();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
              (std::vector<std::string>{"deleteRoute 3 203.0.113.5/32 via 192.168.1.1 m0", "close", "lowerFirewall"}));
  }
  EXPECT_EQ(first.net.count("routes4"), 1u) << "only set-up's look at the uplink";
}

// The uplink changes under a running tunnel: the monitor follows the best
// default route, the new server route in before the old one goes.
TEST(TunnelMonitor, FollowsTheBestDefaultRoute) {
  const std::string live =
      "rx_bytes=10\ntx_bytes=20\nlast_handshake_time_sec=" + std::to_string(unixNow()) + "\nerrno=0\n\n";
  const std::string route1 = "203.0.113.5/32 via 192.168.1.1 m0", route4 = "203.0.113.5/32 via 10.4.0.1 m0";
  const std::string moved = "moved to another network";
  rig iface, hop, gap, own, refused, neither;
  secondUplink(iface.net, 50);
  secondUplink(hop.net, 0);
  secondUplink(gap.net, 0);
  secondUplink(own.net, 0);
  secondUplink(refused.net, 50);
  refused.net.fail["addRoute 4 "] = "route refused";
  refused.net.fail["bind4 6"] = "no such device";
  // No server route at set-up nor after the move: one note, the latest.
  secondUplink(neither.net, 50);
  neither.net.fail["addRoute 3 "] = "route exists";
  neither.net.fail["addRoute 4 "] = "route refused";
  own.net.ifs[{77, false}].connected = true;
  rig* all[] = {&iface, &hop, &gap, &own, &refused, &neither};
  for (rig* r : all) {
    r->net.steadyGet(live);
    r->start();
  }
  for (rig* r : all) {
    ASSERT_TRUE(r->clk.paused());
    EXPECT_NE(r->heartbeat().HS, 0);
    EXPECT_EQ(follows(r->net), std::vector<std::string>{});
  }

  // Another interface: Wi-Fi becomes cheaper than the cable, and back.
  iface.net.change([](fakeNet& n) { n.rows[1].metric = 1; });
  // The same interface, another router.
  hop.net.change([](fakeNet& n) { n.rows[0].nextHop = ip("192.168.1.254"); });
  // No default route at all.
  gap.net.change([](fakeNet& n) { n.rows.clear(); });
  // A default route on the tunnel's own adapter, cheaper than any: never chosen.
  own.net.change([](fakeNet& n) { n.rows.push_back({77, 0, ip("0.0.0.0"), 0xffffffff, 0}); });
  // The new server route is refused, and so is the binding to the new interface.
  refused.net.change([](fakeNet& n) { n.rows[1].metric = 1; });
  neither.net.change([](fakeNet& n) { n.rows[1].metric = 1; });

  // One pass of the monitor; how often it has roamed by then.
  auto roams = [](rig& r) {
    EXPECT_TRUE(r.clk.pass());
    return r.net.count("roam");
  };
  auto notes = [](rig& r) { return r.heartbeat().Notes; };
  auto status = std::string("handshake \\d+s ago, received 10 bytes, sent 20 bytes");
  auto notesAre = [&](rig& r, const std::string& middle) {
    return std::regex_match(notes(r), std::regex("tunnel MTU 1420; firewall up; ready in \\d+ ms; first handshake after \\d+ ms; " +
                                                 middle + status));
  };

  ASSERT_EQ(roams(iface), 1u);
  EXPECT_EQ(follows(iface.net), (std::vector<std::string>{"ifIndex 4", "bind4 6", "addRoute 4 " + route4,
                                                           "deleteRoute 3 " + route1, "roam"}));
  EXPECT_TRUE(notesAre(iface, moved + " \\(wlan0\\); ")) << notes(iface);
  iface.net.change([](fakeNet& n) { n.rows[1].metric = 50; });
  ASSERT_EQ(roams(iface), 2u);
  EXPECT_EQ(follows(iface.net),
            (std::vector<std::string>{"ifIndex 4", "bind4 6", "addRoute 4 " + route4, "deleteRoute 3 " + route1, "roam",
                                      "ifIndex 3", "bind4 5", "addRoute 3 " + route1, "deleteRoute 4 " + route4, "roam"}));
  // One note, saying where the tunnel is now.
  EXPECT_TRUE(notesAre(iface, moved + " \\(eth0\\); ")) << notes(iface);

  ASSERT_EQ(roams(hop), 1u);
  EXPECT_EQ(follows(hop.net), (std::vector<std::string>{"ifIndex 3", "bind4 5", "addRoute 3 203.0.113.5/32 via 192.168.1.254 m0",
                                                         "deleteRoute 3 " + route1, "roam"}));
  EXPECT_TRUE(notesAre(hop, moved + " \\(eth0\\); ")) << notes(hop);

  // Offline: said in the heartbeat, nothing moved; the same uplink back
  // gets its server route again and a handshake, but no note of a move.
  ASSERT_EQ(roams(gap), 0u);
  EXPECT_TRUE(notesAre(gap, "no internet connection; ")) << notes(gap);
  EXPECT_EQ(follows(gap.net), std::vector<std::string>{});
  gap.net.change([](fakeNet& n) { n.rows = {{3, 0, ip("192.168.1.1"), 0xffffffff, 10}}; });
  ASSERT_EQ(roams(gap), 1u);
  EXPECT_EQ(follows(gap.net), (std::vector<std::string>{"ifIndex 3", "bind4 5", "addRoute 3 " + route1, "roam"}));
  EXPECT_TRUE(notesAre(gap, "")) << notes(gap);
  // Offline again, then only Wi-Fi comes back.
  gap.net.change([](fakeNet& n) { n.rows.clear(); });
  ASSERT_EQ(roams(gap), 1u);
  EXPECT_TRUE(notesAre(gap, "no internet connection; ")) << notes(gap);
  gap.net.change([](fakeNet& n) { n.rows = {{4, 0, ip("10.4.0.1"), 0xffffffff, 900}}; });
  ASSERT_EQ(roams(gap), 2u);
  EXPECT_TRUE(notesAre(gap, moved + " \\(wlan0\\); ")) << notes(gap);

  ASSERT_EQ(roams(refused), 1u);
  EXPECT_EQ(follows(refused.net),
            (std::vector<std::string>{"ifIndex 4", "bind4 6", "bind4 0", "addRoute 4 " + route4, "roam"}));
  EXPECT_TRUE(notesAre(refused, "server route: route refused; " + moved + " \\(wlan0\\); ")) << notes(refused);

  ASSERT_EQ(roams(neither), 1u);
  EXPECT_TRUE(std::regex_match(notes(neither), std::regex("tunnel MTU 1420; firewall up; server route: route refused; ready in \\d+ ms; "
                                                          "first handshake after \\d+ ms; " + moved + " \\(wlan0\\); " + status)))
      << notes(neither);

  ASSERT_EQ(roams(own), 0u);
  ASSERT_EQ(roams(own), 0u);
  EXPECT_EQ(follows(own.net), std::vector<std::string>{});
  EXPECT_EQ(notes(own).find(moved), std::string::npos);

  // The clean-up removes the server route in use now, and only that one
  // (the firewall goes last).
  for (rig* r : all) EXPECT_FALSE(r->finish());
  auto last = [](rig& r) {
    auto log = r.net.log();
    EXPECT_EQ(log.back(), "lowerFirewall");
    return std::vector<std::string>(log.end() - 3, log.end() - 1);
  };
  EXPECT_EQ(last(iface), (std::vector<std::string>{"deleteRoute 3 " + route1, "close"}));
  EXPECT_EQ(last(hop), (std::vector<std::string>{"deleteRoute 3 203.0.113.5/32 via 192.168.1.254 m0", "close"}));
  EXPECT_EQ(last(gap), (std::vector<std::string>{"deleteRoute 4 " + route4, "close"}));
  EXPECT_EQ(last(refused), (std::vector<std::string>{"deleteRoute 3 " + route1, "close"}));
  EXPECT_EQ(refused.net.count("deleteRoute"), 1u);
  EXPECT_EQ(neither.net.count("deleteRoute"), 0u);
  EXPECT_EQ(hop.net.count("deleteRoute 3 " + route1), 1u);
}

// A network that comes later and overlaps what the tunnel routes (a Wi-Fi
// joined, a route added, a down adapter coming up) ends the tunnel through
// the usual clean-up; the tunnel's own addresses and routes, the server
// route and a new uplink that overlaps nothing do not.
TEST(TunnelMonitor, ANetworkJoinedLaterEndsTheTunnel) {
  const std::string live =
      "rx_bytes=10\ntx_bytes=20\nlast_handshake_time_sec=" + std::to_string(unixNow()) + "\nerrno=0\n\n";
  struct Case {
    const char* name;
    std::function<void(rig&)> before, later;
    const char* joined;  // nullptr: the tunnel stays up
  } cases[] = {
      {"a Wi-Fi joined", [](rig& r) { r.spec.Allowed = {"10.88.0.0/24"}; },
       [](rig& r) {
         r.net.change([](fakeNet& n) {
           secondUplink(n, 0);
           n.addrs.push_back({4, *parsePrefix("10.88.0.2/24"), true});
         });
       },
       "10.88.0.0/24"},
      {"a route added", [](rig& r) { r.spec.Allowed = {"10.88.0.0/24"}; },
       [](rig& r) {
         r.net.change([](fakeNet& n) { n.rows.push_back({3, 16, ip("192.168.1.1"), 0xffffffff, 5, ip("10.88.0.0")}); });
       },
       "10.88.0.0/16"},
      {"a down adapter comes up",
       [](rig& r) {
         r.spec.Allowed = {"10.88.0.0/24"};
         r.net.addrs.push_back({11, *parsePrefix("10.88.0.2/24"), false});
       },
       [](rig& r) { r.net.change([](fakeNet& n) { n.addrs.back().up = true; }); }, "10.88.0.0/24"},
      {"a network around the tunnel's address", [](rig&) {},
       [](rig& r) { r.net.change([](fakeNet& n) { n.addrs.push_back({4, *parsePrefix("10.66.0.1/16"), true}); }); },
       "10.66.0.0/16"},
      {"a new uplink that overlaps nothing, and our own", [](rig&) {},
       [](rig& r) {
         r.net.change([](fakeNet& n) {
           secondUplink(n, 1);
           n.addrs.push_back({4, *parsePrefix("10.4.0.20/24"), true});
           n.rows.push_back({4, 24, ip("0.0.0.0"), 0xffffffff, 0, ip("10.4.0.0")});
           n.rows.push_back({4, 32, ip("10.4.0.1"), 0xffffffff, 0, ip("203.0.113.5")});
           n.addrs.push_back({77, *parsePrefix("10.66.0.7/32"), true});
           n.rows.push_back({77, 1, ip("0.0.0.0"), 0xffffffff, 0, ip("0.0.0.0")});
           n.rows.push_back({77, 32, ip("0.0.0.0"), 0xffffffff, 0, ip("10.66.0.7")});
           // Our address listed under an interface the system has not yet
           // matched to the adapter (Wine, after the adapter was made anew).
           n.addrs.push_back({99, *parsePrefix("10.66.0.7/32"), true});
           n.rows.push_back({99, 32, ip("0.0.0.0"), 0xffffffff, 0, ip("10.66.0.7")});
         });
       },
       nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig r;
    r.net.steadyGet(live);
    c.before(r);
    r.start();
    ASSERT_TRUE(r.clk.paused());
    ASSERT_TRUE(r.clk.pass());
    ASSERT_FALSE(r.done) << r.rawBeat();
    c.later(r);
    ASSERT_TRUE(r.clk.pass());
    if (!c.joined) {
      ASSERT_TRUE(r.clk.pass());
      EXPECT_FALSE(r.done) << r.rawBeat();
      EXPECT_TRUE(readBeatAt(r.beatPath, unixNow()).second);
      EXPECT_EQ(r.net.count("roam"), 1u) << "moved to the new uplink";
      EXPECT_FALSE(r.finish());
      continue;
    }
    const std::string text = std::string("the network this computer joined (") + c.joined +
                             ") overlaps the tunnel\u2019s routes; connect again";
    ASSERT_TRUE(fakeNet::eventually([&] { return r.done.load(); }));
    EXPECT_EQ(r.finish().msg, text);
    r.expectErrorBeat(text);
    auto log = r.net.log();
    if (!log.empty() && log.back() == "lowerFirewall") log.pop_back();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()),
              (std::vector<std::string>{"deleteRoute 3 203.0.113.5/32 via 192.168.1.1 m0", "close"}));
  }
}

// After the system slept (the wall clock ran on, the monitor's did not), the
// tunnel takes its uplink afresh and hand-shakes anew; a shorter gap is no wake.
TEST(TunnelMonitor, WakeFromSleepRenewsTheUplink) {
  for (auto [asleep, wake] : {std::pair{5000ms, false}, {5001ms, true}, {std::chrono::milliseconds(8h), true}}) {
    SCOPED_TRACE(asleep.count());
    rig r;
    r.net.steadyGet("rx_bytes=10\ntx_bytes=20\nlast_handshake_time_sec=" + std::to_string(r.clk.unixTime()) +
                    "\nerrno=0\n\n");
    r.start();
    ASSERT_TRUE(r.clk.paused());
    r.clk.sleep(asleep);
    ASSERT_TRUE(r.clk.pass());
    std::vector<std::string> want;
    if (wake) want = {"ifIndex 3", "bind4 5", "addRoute 3 203.0.113.5/32 via 192.168.1.1 m0", "roam"};
    EXPECT_EQ(follows(r.net), want);
    ASSERT_TRUE(r.clk.pass());
    EXPECT_EQ(follows(r.net), want) << "once for each wake";
    EXPECT_EQ(r.heartbeat().Notes.find("moved"), std::string::npos);
    EXPECT_FALSE(r.finish());
  }
}

#ifndef _WIN32
// The shared folder is writable by the user; the service runs as root. What a
// user plants there must never make the service read, write or delete
// anything else, nor hang it.

// A root-only file outside the shared folder, and the proof it was not touched.
struct victim {
  fs::path path;
  std::string content;
  victim(fs::path p, std::string c) : path(std::move(p)), content(std::move(c)) {
    EXPECT_FALSE(sys::writeFile(path, content, 0600));
    EXPECT_EQ(chown(path.c_str(), 0, 0), 0);
    EXPECT_EQ(chmod(path.c_str(), 0600), 0);
  }
  void expectIntact(const std::string& why) const {
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << why;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << why;
    EXPECT_EQ(st.st_uid, 0u) << why;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << why;
    EXPECT_EQ(sys::readFile(path).value_or("<gone>"), content) << why;
  }
};

// Runs the set-up on its own thread: its result, or nothing when it is still
// running after the limit (then unstick must let it end).
std::optional<Error> runBounded(rig& r, const std::function<void()>& unstick, std::chrono::milliseconds limit = 5000ms) {
  std::atomic<bool> done{false};
  Error result;
  std::thread th([&] {
    result = runTunnel(r.specPath, r.stop, r.net, r.clk);
    done = true;
  });
  bool ended = fakeNet::eventually([&] { return done.load(); }, limit);
  if (!ended) {
    unstick();
    r.stop.fire();
  }
  th.join();
  if (!ended) return std::nullopt;
  return result;
}

const char* kSecret = "TOPSECRET-7f3a not for the user";

TEST(TunnelSharedFolder, PlantedSpecsAreRefusedAndTouchNothingElse) {
  if (geteuid() != 0) GTEST_SKIP() << "planting files of another account needs root";
  const std::string notPlain = "the tunnel settings file isn\u2019t a plain file, so it wasn\u2019t read";
  struct Case {
    const char* name;
    std::function<void(rig&, const victim&)> plant;
    std::string error;  // the error heartbeat's text
  } cases[] = {
      // The review's case: the temporary heartbeat linked to a root file, a spec naming an attacker's city.
      {"link as tunnel.json.tmp",
       [](rig& r, const victim& v) {
         ASSERT_EQ(symlink(v.path.c_str(), (r.dir / "tunnel.json.tmp").c_str()), 0);
         r.spec.City = "Evil city";
         r.net.fail["resolve"] = "no such host";
         ASSERT_FALSE(writeSpec(r.spec, r.specPath));
       },
       "couldn\u2019t find the Evil city server"},
      {"link as the spec",
       [](rig& r, const victim& v) { ASSERT_EQ(symlink(v.path.c_str(), r.specPath.c_str()), 0); }, notPlain},
      {"FIFO as the spec", [](rig& r, const victim&) { ASSERT_EQ(mkfifo(r.specPath.c_str(), 0600), 0); }, notPlain},
      {"link to /dev/zero as the spec",
       [](rig& r, const victim&) { ASSERT_EQ(symlink("/dev/zero", r.specPath.c_str()), 0); }, notPlain},
      {"oversize spec",
       [](rig& r, const victim&) {
         ASSERT_FALSE(sys::writeFile(r.specPath, dumpCompact(toJson(r.spec)) + std::string(kSpecLimit, ' '), 0600));
       },
       "the tunnel settings file is too large, so it wasn\u2019t read"},
      {"hard link as the spec",
       [](rig& r, const victim& v) { ASSERT_EQ(link(v.path.c_str(), r.specPath.c_str()), 0); },
       "the tunnel settings file has a second name (a hard link), so it wasn\u2019t read"},
      {"spec of another account",
       [](rig& r, const victim&) {
         ASSERT_FALSE(writeSpec(r.spec, r.specPath));
         ASSERT_EQ(chown(r.specPath.c_str(), 4242, 4242), 0);
       },
       "the tunnel settings file belongs to another account, so it wasn\u2019t read"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig r;
    victim v(r.tp.root / "victim", std::string(kSecret) + "\n{\"server\":\"root\"}");
    struct stat zero {};
    ASSERT_EQ(stat("/dev/zero", &zero), 0);
    c.plant(r, v);
    struct stat planted {};
    bool hasPlant = lstat(r.specPath.c_str(), &planted) == 0;

    // A FIFO would hold the open until a writer came; that writer frees a stuck run.
    auto got = runBounded(r, [&] {
      int fd = open(r.specPath.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
    });
    ASSERT_TRUE(got) << "the service did not end: it blocked, or took the file and brought the tunnel up";
    EXPECT_EQ(got->msg, c.error);
    r.expectErrorBeat(c.error);
    std::string raw = r.rawBeat();
    EXPECT_EQ(raw.find("TOPSECRET"), std::string::npos) << raw;
    v.expectIntact(c.name);
    struct stat after {};
    ASSERT_EQ(stat("/dev/zero", &after), 0);
    EXPECT_TRUE(S_ISCHR(after.st_mode) && after.st_rdev == zero.st_rdev);
    struct stat hb {};
    ASSERT_EQ(lstat(r.beatPath.c_str(), &hb), 0);
    EXPECT_TRUE(S_ISREG(hb.st_mode) && hb.st_uid == 0 && hb.st_nlink == 1);
    EXPECT_TRUE(r.net.log().empty() || c.error.find("couldn\u2019t find") == 0) << "nothing of the network is touched";
    // A refused entry is left as it was; only a spec that was read is
    // consumed, and an oversize one of the owner's, which may hold the key.
    struct stat left {};
    bool stays = lstat(r.specPath.c_str(), &left) == 0;
    if (c.error.find("wasn\u2019t read") != std::string::npos && c.error.find("too large") == std::string::npos)
      EXPECT_TRUE(stays && hasPlant && left.st_ino == planted.st_ino);
    else
      EXPECT_FALSE(stays);
  }
}

TEST(TunnelSharedFolder, HeartbeatIsReadableByTheFolderGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  rig r;
  ASSERT_EQ(chown(r.dir.c_str(), 0, 4243), 0);
  ASSERT_EQ(chmod(r.dir.c_str(), 02770), 0);
  r.net.rows.clear();
  EXPECT_EQ(r.runOnce().msg, "no internet connection found");
  struct stat st {};
  ASSERT_EQ(stat(r.beatPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 4243u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Plants made while the tunnel runs, and a folder that is itself a link.
TEST(TunnelSharedFolder, LinksAroundARunningTunnelRedirectNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // A link as the stop marker is a stop request; only the link goes.
  {
    rig r;
    victim v(r.tp.root / "victim", kSecret);
    ASSERT_EQ(symlink(v.path.c_str(), r.stopPath.c_str()), 0);  // left over: removed at set-up
    r.start();
    ASSERT_TRUE(r.clk.paused());
    EXPECT_EQ(r.heartbeat().Error, "");
    EXPECT_FALSE(r.done);
    ASSERT_EQ(symlink(v.path.c_str(), r.stopPath.c_str()), 0);
    ASSERT_TRUE(r.clk.pass());
    EXPECT_TRUE(r.done);
    EXPECT_FALSE(r.finish());
    struct stat st {};
    EXPECT_NE(lstat(r.stopPath.c_str(), &st), 0);
    EXPECT_FALSE(sys::exists(r.beatPath));
    v.expectIntact("stop link");
  }
  // The shared folder swapped for a link to a root folder while the tunnel
  // runs: the service keeps working in its own folder.
  {
    rig r;
    fs::path other = r.tp.root / "rootdir";
    fs::create_directory(other);
    victim precious(other / "tunnel.json", kSecret);
    victim marker(other / "stop", "");
    r.start();
    ASSERT_TRUE(r.clk.paused());
    EXPECT_EQ(r.heartbeat().Error, "");
    fs::path moved = r.tp.root / "moved";
    fs::rename(r.dir, moved);
    ASSERT_EQ(symlink(other.c_str(), r.dir.c_str()), 0);
    int64_t before = readBeatAt(moved / "tunnel.json", unixNow()).first.Beat;
    ASSERT_TRUE(r.clk.pass(5));  // a second of passes
    EXPECT_FALSE(r.done) << "the stop marker behind the link is not ours";
    EXPECT_EQ(readBeatAt(moved / "tunnel.json", unixNow()).first.Beat, before + 1);
    EXPECT_FALSE(r.finish());
    precious.expectIntact("swapped folder: heartbeat");
    marker.expectIntact("swapped folder: stop marker");
    EXPECT_FALSE(fs::exists(other / "tunnel.json.tmp"));
    EXPECT_FALSE(fs::exists(moved / "tunnel.json")) << "the stop removes its own heartbeat";
  }
  // A folder that is a link is not used at all.
  {
    rig r;
    fs::path other = r.tp.root / "rootdir";
    fs::create_directory(other);
    ASSERT_FALSE(writeSpec(r.spec, other / "tunnel-spec.json"));
    fs::remove_all(r.dir);
    ASSERT_EQ(symlink(other.c_str(), r.dir.c_str()), 0);
    auto e = runBounded(r, [] {});
    ASSERT_TRUE(e) << "the service took the spec behind the link and brought the tunnel up";
    EXPECT_NE(e->msg.find("a link or a file stands where the folder should be"), std::string::npos) << e->msg;
    EXPECT_TRUE(fs::exists(other / "tunnel-spec.json"));
    EXPECT_FALSE(fs::exists(other / "tunnel.json"));
    EXPECT_TRUE(r.net.log().empty());
  }
}
#endif

}  // namespace
}  // namespace heron
