// Runs the seam against the real kernel, with our device and with wireguard-go, each case in a
// forked child inside network (and mount) namespaces of its own, so nothing
// here touches the machine's links, routes or resolv.conf.
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "core/devsettings.h"
#include "platform/linux/firewall_linux.h"
#include "platform/linux/proc_linux.h"
#include "platform/sys.h"
#include "support/tempenv.h"
#include "platform/tunnelnet.h"
#include "tunnel/beat.h"
#include "tunnel/tunnel.h"

namespace heron {
namespace {

namespace fs = std::filesystem;

std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return "popen failed";
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

bool haveWireguardGo() { return sh("command -v wireguard-go").find('/') != std::string::npos; }

// Another tunnel anywhere on the machine holds the one socket name.
bool tarnSocketBusy() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, "/var/run/wireguard/Tarn.sock");
  bool busy = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return busy;
}

// Runs body in a forked child that first enters new namespaces; the child
// collects failures as text, so the parent reports them. Bounded at 60 s.
std::string inNamespace(const std::function<void(std::string&)>& body, bool mountNs = false) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string fails;
    if (unshare(CLONE_NEWNET | (mountNs ? CLONE_NEWNS : 0)) != 0) {
      fails = "unshare failed";
    } else {
      if (mountNs) mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
      body(fails);
    }
    (void)!write(fds[1], fails.data(), fails.size());
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    pollfd pf{fds[0], POLLIN, 0};
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0 || poll(&pf, 1, left) <= 0) {
      kill(pid, SIGKILL);
      out += "timed out";
      break;
    }
    char buf[512];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) out += " child died";
  return out;
}

#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) fails += std::string("failed: ") + #cond + "\n"; \
  } while (0)
#define CHECK_HAS(text, part)                                                                    \
  do {                                                                                           \
    std::string t_ = (text);                                                                     \
    if (t_.find(part) == std::string::npos) fails += "missing \"" + std::string(part) + "\" in: " + t_ + "\n"; \
  } while (0)

class TunnelNetLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  }
};

// A veth pair with the peer up, an address and a default route of metric 77.
void veth(std::string& fails) {
  std::string out = sh(
      "ip link add v0 type veth peer name v1 && ip addr add 10.9.0.2/24 dev v0 && ip link set v0 up && "
      "ip link set v1 up && ip route add default via 10.9.0.1 dev v0 metric 77 && echo ok");
  CHECK_HAS(out, "ok");
}

TEST_F(TunnelNetLinux, RoutesAndInterfaces) {
  std::string r = inNamespace([](std::string& fails) {
    veth(fails);
    // An office network behind the router: its destination comes with it.
    CHECK_HAS(sh("ip route add 10.99.0.0/16 via 10.9.0.1 metric 100 && ip -6 addr add fd09::2/64 dev v0 nodad && "
                 "ip -6 route add fd99::/32 via fd09::1 dev v0 metric 100 && echo ok"),
              "ok");
    auto net = makeTunnelNet();
    uint32_t v0 = if_nametoindex("v0");
    auto rows = net->routes4();
    CHECK(rows.has_value());
    bool found = false, routed = false, connected = false;
    for (auto& row : rows.value_or(std::vector<routeRow>{})) {
      if (row.prefixLen == 0) {
        found = true;
        CHECK(row.luid == v0);
        CHECK(row.nextHop.text() == "10.9.0.1");
        CHECK(row.metric == 77u);
        CHECK(row.validLifetime == 0xffffffffu);
        CHECK(row.dest.text() == "0.0.0.0");
      }
      if (row.prefixLen == 16) {
        routed = row.dest.text() == "10.99.0.0" && row.luid == v0 && row.nextHop.text() == "10.9.0.1";
        CHECK(routed);
      }
      if (row.prefixLen == 24) connected = row.dest.text() == "10.9.0.0" && row.luid == v0;
    }
    CHECK(found);
    CHECK(routed);
    CHECK(connected);
    auto six = net->routes6();
    CHECK(six.has_value());
    bool routed6 = false;
    for (auto& row : six.value_or(std::vector<routeRow>{}))
      if (row.dest.text() == "fd99::")
        routed6 = row.prefixLen == 32 && row.luid == v0 && row.nextHop.text() == "fd09::1" && row.metric == 100u;
    CHECK(routed6);

    auto s = net->getIf(v0, false);
    CHECK(s && s->connected && s->nlMtu == 1500 && s->metric == 0);
    auto lo = net->getIf(if_nametoindex("lo"), false);  // down in a new namespace
    CHECK(lo && !lo->connected);
    sh("ip link set v1 down");  // no carrier without the peer
    auto s2 = net->getIf(v0, false);
    CHECK(s2 && !s2->connected);
    CHECK(!net->getIf(9999, false));
    CHECK(net->ifIndex(v0).value_or(0) == v0);
    CHECK(!net->ifIndex(9999));
    CHECK(net->ifName(v0) == "v0");
    CHECK(net->ifName(9999).empty());

    ifSettings w = *s;
    w.nlMtu = 1400;
    w.metric = 5;
    CHECK(!net->setIf(v0, false, w));
    CHECK_HAS(sh("ip link show v0"), "mtu 1400");
    w.nlMtu = 1300;
    CHECK(!net->setIf(v0, true, w));  // the MTU is set from IPv4 only
    CHECK_HAS(sh("ip link show v0"), "mtu 1400");
    CHECK(!net->staleAdapter());
  });
  EXPECT_EQ(r, "");
}

// Every interface's addresses with their prefixes, each marked by whether
// its link is up: an address kept by a link that is down, a point-to-point
// peer, IPv6 ones, and a link that is up without a carrier.
TEST_F(TunnelNetLinux, AddressSnapshot) {
  std::string r = inNamespace([](std::string& fails) {
    veth(fails);
    CHECK_HAS(sh("ip -6 addr add fd09::2/64 dev v0 nodad && ip link add d0 type veth peer name d1 && "
                 "ip addr add 10.66.0.8/16 dev d0 && ip link add p0 type veth peer name p1 && "
                 "ip addr add 10.7.0.1 peer 10.7.0.2/32 dev p0 && ip link set p0 up && "
                 "ip link add n0 type veth peer name n1 && ip addr add 172.17.0.1/16 dev n0 && ip link set n0 up && echo ok"),
             "ok");
    auto got = makeTunnelNet()->addresses();
    CHECK(got.has_value());
    std::vector<std::string> seen;
    for (auto& a : got.value_or(std::vector<ifAddr>{})) {
      char name[IF_NAMESIZE] = {};
      if_indextoname(uint32_t(a.luid), name);
      seen.push_back(std::string(name) + " " + a.prefix.addr.text() + "/" + std::to_string(a.prefix.bits) +
                     (a.up ? " up" : " down"));
    }
    std::string all;
    for (auto& l : seen) all += l + "\n";
    for (const char* want : {"v0 10.9.0.2/24 up", "v0 fd09::2/64 up", "d0 10.66.0.8/16 down", "p0 10.7.0.1/32 up",
                             "p0 10.7.0.2/32 up", "n0 172.17.0.1/16 up"})
      if (std::find(seen.begin(), seen.end(), want) == seen.end()) fails += "missing \"" + std::string(want) + "\" in:\n" + all;
  });
  EXPECT_EQ(r, "");
}

TEST_F(TunnelNetLinux, AddressesAndRoutes) {
  std::string r = inNamespace([](std::string& fails) {
    veth(fails);
    auto net = makeTunnelNet();
    uint32_t v0 = if_nametoindex("v0");
    auto gw = *parseIP("10.9.0.1");
    CHECK(!net->addRoute(v0, *parsePrefix("10.9.5.7/32"), gw, 0));
    CHECK_HAS(sh("ip -4 route show 10.9.5.7/32"), "via 10.9.0.1 dev v0");
    CHECK(net->addRoute(v0, *parsePrefix("10.9.5.7/32"), gw, 0));  // already there
    // Via another next hop it goes in ahead of the old one, which can then go.
    auto gw2 = *parseIP("10.9.0.3");
    CHECK(!net->addRoute(v0, *parsePrefix("10.9.5.7/32"), gw2, 0));
    CHECK_HAS(sh("ip -4 route get 10.9.5.7"), "via 10.9.0.3 dev v0");
    net->deleteRoute(v0, *parsePrefix("10.9.5.7/32"), gw, 0);
    CHECK_HAS(sh("ip -4 route show 10.9.5.7/32"), "via 10.9.0.3 dev v0");
    CHECK(sh("ip -4 route show 10.9.5.7/32").find("10.9.0.1") == std::string::npos);
    net->deleteRoute(v0, *parsePrefix("10.9.5.7/32"), gw2, 0);
    CHECK(sh("ip -4 route show 10.9.5.7/32").empty());
    // Host bits are dropped, no next hop makes a link route.
    CHECK(!net->addRoute(v0, *parsePrefix("10.9.7.9/24"), *parseIP("0.0.0.0"), 3));
    CHECK_HAS(sh("ip -4 route show 10.9.7.0/24"), "dev v0");
    CHECK_HAS(sh("ip -4 route show 10.9.7.0/24"), "metric 3");
    CHECK(net->addRoute(9999, *parsePrefix("10.9.8.0/24"), *parseIP("0.0.0.0"), 0));

    CHECK(!net->setAddresses(v0, {*parsePrefix("10.9.1.5/32"), *parsePrefix("fd00::5/128")}));
    std::string a = sh("ip addr show dev v0");
    CHECK_HAS(a, "inet 10.9.1.5/32");
    CHECK_HAS(a, "inet6 fd00::5/128");
    CHECK(a.find("10.9.0.2") == std::string::npos);
    CHECK(!net->setAddresses(v0, {*parsePrefix("10.9.1.6/32")}));
    a = sh("ip addr show dev v0");
    CHECK_HAS(a, "inet 10.9.1.6/32");
    CHECK(a.find("10.9.1.5") == std::string::npos && a.find("fd00::5") == std::string::npos);

    auto ips = net->resolve("127.0.0.1");
    CHECK(ips && ips->size() == 1 && (*ips)[0].text() == "127.0.0.1");
    auto mapped = net->resolve("::ffff:10.1.2.3");
    CHECK(mapped && !mapped->empty() && (*mapped)[0].v6 && (*mapped)[0].b[10] == 0xff && (*mapped)[0].b[15] == 3);
    CHECK(!net->resolve("no-such-host.invalid"));  // no link to any resolver in here
  });
  EXPECT_EQ(r, "");
}

TEST_F(TunnelNetLinux, DnsOnlyInsideATestNamespace) {
  std::string r = inNamespace([](std::string& fails) {
    // A new network namespace whose resolv.conf is the machine's own.
    auto net = makeTunnelNet();
    auto before = sys::readFile("/etc/resolv.conf");
    CHECK_HAS(net->setDNS(1, {*parseIP("10.9.0.53")}).msg, "not inside a test namespace");
    CHECK(sys::readFile("/etc/resolv.conf") == before);
  });
  EXPECT_EQ(r, "");
}

class AdapterAndDevice : public TunnelNetLinux, public ::testing::WithParamInterface<bool> {};

// Why the wireguard-go case cannot run here, or nothing.
std::string withoutWireguardGo() {
  if (!dev::kBuild) return "wireguard-go is a development choice";
  if (!haveWireguardGo()) return "wireguard-go is not installed";
  if (tarnSocketBusy()) return "another Tarn device is running on this machine";
  return "";
}

TEST_P(AdapterAndDevice, MadeSetAndClosed) {
  const bool external = GetParam();
  if (external)
    if (auto why = withoutWireguardGo(); !why.empty()) GTEST_SKIP() << why;
  test::setEnv("HERON_WG_DEVICE", external ? "wireguard-go" : "");
  std::string r = inNamespace(
      [external](std::string& fails) {
        // What `ip netns exec` does: the namespace's own file bound over resolv.conf.
        std::string name = "heron-test-" + std::to_string(getpid());
        fs::path nsDir = "/etc/netns/" + name, nsFile = "/run/netns/" + name;
        std::string nsConf = nsDir / "resolv.conf";
        fs::create_directories(nsDir);
        fs::create_directories(nsFile.parent_path());
        sys::writeFile(nsConf, "nameserver 10.9.0.9\n", 0644);
        sys::writeFile(nsFile, "", 0644);
        CHECK(mount("/proc/self/ns/net", nsFile.c_str(), nullptr, MS_BIND, nullptr) == 0);
        CHECK(mount(nsConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0);
        struct cleanup {
          fs::path dir, file;
          ~cleanup() {
            umount("/etc/resolv.conf");
            umount(file.c_str());
            std::error_code ec;
            fs::remove_all(dir, ec);
            fs::remove(file, ec);
          }
        } undo{nsDir, nsFile};

        auto net = makeTunnelNet();
        auto idx = net->createAdapter(1380);
        CHECK(idx.has_value());
        if (!idx) {
          fails += idx.error();
          return;
        }
        CHECK(*idx == if_nametoindex("Tarn"));
        CHECK(net->staleAdapter() == *idx);
        CHECK_HAS(sh("ip link show Tarn"), "mtu 1380");
        auto dev = net->createDevice(*idx);
        CHECK(dev.has_value());
        if (!dev) return;
        auto& d = **dev;
        std::string priv(64, 'a'), peer = std::string(62, '1') + "2f";
        CHECK(!d.set("private_key=" + priv + "\nreplace_peers=true\npublic_key=" + peer +
                     "\nendpoint=10.9.0.1:51820\nreplace_allowed_ips=true\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"));
        CHECK(!d.set("public_key=" + peer + "\npersistent_keepalive_interval=25\n"));
        auto got = d.get();
        CHECK(got.has_value());
        std::string g = got.value_or("");
        CHECK_HAS(g, "public_key=" + peer);
        CHECK_HAS(g, "endpoint=10.9.0.1:51820");
        CHECK_HAS(g, "allowed_ip=0.0.0.0/0");
        CHECK_HAS(g, "persistent_keepalive_interval=25");
        CHECK_HAS(g, "rx_bytes=");
        CHECK(g.find("errno") == std::string::npos);
        CHECK_HAS(d.set("no_such_key=1\n").msg, "errno -22");
        // An empty line would end the set early and run the rest as a second operation.
        CHECK_HAS(d.set("public_key=" + peer + "\n\nget=1\n").msg, "errno -22");
        if (external) {
          CHECK(!d.canBind());
          CHECK_HAS(d.bind4(1).msg, "not supported");
        } else {
          CHECK(d.canBind());
          CHECK(!d.bind4(if_nametoindex("lo")));
          CHECK(!d.bind4(0));
        }

        CHECK(!d.up());
        CHECK(!net->setAddresses(*idx, {*parsePrefix("10.66.0.2/32")}));
        CHECK_HAS(sh("ip -4 addr show dev Tarn"), "10.66.0.2/32");
        auto s = net->getIf(*idx, false);
        CHECK(s && s->connected);
        CHECK(!net->addRoute(*idx, *parsePrefix("0.0.0.0/1"), *parseIP("0.0.0.0"), 0));
        CHECK(!net->addRoute(*idx, *parsePrefix("8000::/1"), *parseIP("::"), 0));
        CHECK_HAS(sh("ip -4 route show dev Tarn"), "0.0.0.0/1");
        CHECK_HAS(sh("ip -6 route show dev Tarn"), "8000::/1");
        // A roam keeps the peer as it was: its endpoint, and a keepalive turned off stays off.
        CHECK(!d.set("public_key=" + peer + "\npersistent_keepalive_interval=0\n"));
        d.roam();
        g = d.get().value_or("");
        CHECK_HAS(g, "endpoint=10.9.0.1:51820");
        CHECK_HAS(g, "persistent_keepalive_interval=0\n");
        CHECK(!d.set("public_key=" + peer + "\npersistent_keepalive_interval=25\n"));
        d.roam();
        CHECK_HAS(d.get().value_or(""), "persistent_keepalive_interval=25\n");

        CHECK(!net->setDNS(*idx, {*parseIP("10.64.0.1"), *parseIP("10.64.0.2")}));
        std::string conf = sys::readFile(nsConf).value_or("");
        CHECK_HAS(conf, "nameserver 10.64.0.1\nnameserver 10.64.0.2\n");

        d.close();
        CHECK(if_nametoindex("Tarn") == 0);
        CHECK(!d.get());
        CHECK(sys::readFile(nsConf).value_or("") == "nameserver 10.9.0.9\n");  // put back with the adapter

        // A device left behind (its program still running) is replaced.
        auto first = makeTunnelNet();
        auto a1 = first->createAdapter(1420);
        CHECK(a1.has_value());
        auto a2 = net->createAdapter(1420);
        CHECK(a2.has_value());
        if (a1 && a2) CHECK(*a1 != *a2 && if_nametoindex("Tarn") == *a2);
        auto d2 = net->createDevice(a2.value_or(0));
        CHECK(d2.has_value());
        if (d2) {
          CHECK((*d2)->get().has_value());
          (*d2)->close();
        }
        first.reset();
        CHECK(if_nametoindex("Tarn") == 0);
        CHECK(!fs::exists("/var/run/wireguard/Tarn.sock"));
      },
      true);
  test::setEnv("HERON_WG_DEVICE", "");
  EXPECT_EQ(r, "");
}

// The adapter deleted under a running device, as a driver update or the
// user switching it off does on Windows: the device says it is lost, ours
// from its reader, wireguard-go once its process has ended.
TEST_P(AdapterAndDevice, LostOnceTheAdapterIsDeleted) {
  const bool external = GetParam();
  if (external)
    if (auto why = withoutWireguardGo(); !why.empty()) GTEST_SKIP() << why;
  test::setEnv("HERON_WG_DEVICE", external ? "wireguard-go" : "");
  std::string r = inNamespace([external](std::string& fails) {
    auto net = makeTunnelNet();
    auto idx = net->createAdapter(1420);
    CHECK(idx.has_value());
    if (!idx) return;
    auto made = net->createDevice(*idx);
    CHECK(made.has_value());
    if (!made) return;
    auto& d = **made;
    CHECK(!d.set("private_key=" + std::string(64, 'a') + "\n"));
    CHECK(!d.up());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CHECK(d.lost().empty());
    sh("ip link delete Tarn");
    std::string why;
    auto t0 = std::chrono::steady_clock::now();
    while ((why = d.lost()).empty() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    CHECK_HAS(why, external ? "wireguard-go ended (" : "the Tarn adapter was removed");
    d.close();
    CHECK(if_nametoindex("Tarn") == 0);
  });
  test::setEnv("HERON_WG_DEVICE", "");
  EXPECT_EQ(r, "");
}

INSTANTIATE_TEST_SUITE_P(TunnelNetLinux, AdapterAndDevice, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "WireguardGo" : "Ours"; });


firewallPlan samplePlan() {
  firewallPlan p;
  p.adapter = 9;
  p.server = *parseIP("203.0.113.5");
  p.port = 51820;
  p.listenPort = 41000;
  p.dns = {*parseIP("10.66.0.1"), *parseIP("1.1.1.1")};
  p.account = "65534";
  return p;
}

TEST(FirewallRuleset, WholeTextForAPlan) {
  auto r = fw::ruleset(samplePlan(), "Tarn");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, R"(table inet heron
delete table inet heron
table inet heron {
	chain output {
		type filter hook output priority filter; policy drop;
		oifname "lo" accept
		oifname "Tarn" meta l4proto { tcp, udp } th dport 53 ip daddr { 10.66.0.1, 1.1.1.1 } accept
		meta l4proto { tcp, udp } th dport 53 drop
		oifname "Tarn" accept
		ip daddr 203.0.113.5 udp sport 41000 udp dport 51820 meta skuid 0 accept
		ip daddr 203.0.113.5 tcp dport 443 meta skuid 65534 accept
		udp sport 68 udp dport 67 accept
		icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect } ip6 hoplimit 255 accept
	}
	chain input {
		type filter hook input priority filter; policy drop;
		iifname "lo" accept
		ct state established,related accept
		iifname "Tarn" accept
		ip saddr 203.0.113.5 udp sport 51820 udp dport 41000 accept
		udp sport 67 udp dport 68 accept
		icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect } ip6 hoplimit 255 accept
	}
}
)");
}

TEST(FirewallRuleset, VariantsAndRefusals) {
  struct Case {
    const char* name;
    std::function<void(firewallPlan&)> change;
    std::string ifName;
    std::vector<std::string> has, hasNot;
    std::string error;  // non-empty: refused with this text
  } cases[] = {
      {"local network",
       [](firewallPlan& p) { p.localNet = true; },
       "Tarn",
       {"\t\tip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255 } accept\n",
        "\t\tip6 daddr { fe80::/10, fc00::/7, ff00::/8 } accept\n",
        "\t\tip saddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255 } accept\n",
        "\t\tip6 saddr { fe80::/10, fc00::/7, ff00::/8 } accept\n"},
       {},
       ""},
      {"no resolvers: no name look-up anywhere",
       [](firewallPlan& p) { p.dns.clear(); },
       "Tarn",
       {"\t\tmeta l4proto { tcp, udp } th dport 53 drop\n"},
       {"th dport 53 ip", "ip daddr {", "ip6 daddr {"},
       ""},
      {"IPv6 resolver and server",
       [](firewallPlan& p) {
         p.dns = {*parseIP("2606:4700::1111"), *parseIP("0.0.0.0")};
         p.server = *parseIP("2001:db8::5");
       },
       "Tarn",
       {"th dport 53 ip6 daddr { 2606:4700::1111 } accept\n",
        "\t\tip6 daddr 2001:db8::5 udp sport 41000 udp dport 51820 meta skuid 0 accept\n",
        "\t\tip6 saddr 2001:db8::5 udp sport 51820 udp dport 41000 accept\n"},
       {"th dport 53 ip daddr", "0.0.0.0"},
       ""},
      {"no account: no probe", [](firewallPlan& p) { p.account.clear(); }, "Tarn", {}, {"tcp dport 443"}, ""},
      {"root's probe", [](firewallPlan& p) { p.account = "0"; }, "Tarn",
       {"\t\tip daddr 203.0.113.5 tcp dport 443 meta skuid 0 accept\n"}, {}, ""},
      {"no server", [](firewallPlan& p) { p.server = ipAddr{}; }, "Tarn", {}, {}, "no server address"},
      {"no port", [](firewallPlan& p) { p.port = 0; }, "Tarn", {}, {}, "no server port"},
      {"own port unknown", [](firewallPlan& p) { p.listenPort = 0; }, "Tarn", {}, {},
       "the tunnel\u2019s own UDP port is unknown"},
  };
  for (auto& c : cases) {
    auto p = samplePlan();
    c.change(p);
    auto r = fw::ruleset(p, c.ifName);
    if (!c.error.empty()) {
      EXPECT_EQ(r ? std::string("accepted") : r.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    for (auto& h : c.has) EXPECT_NE(r->find(h), std::string::npos) << c.name << ": " << h << "\n" << *r;
    for (auto& h : c.hasNot) EXPECT_EQ(r->find(h), std::string::npos) << c.name << ": " << h << "\n" << *r;
  }
  // Only a plain name reaches the quotes.
  for (std::string bad : {"", "Tarn\" accept", "Tarn\n", "a b", "Tarn;", "0123456789abcdef", "T\\arn", "T{a}"})
  {
    auto got = fw::ruleset(samplePlan(), bad);
    EXPECT_EQ(got ? std::string("accepted") : got.error(), "the adapter\u2019s name can\u2019t be used in a rule") << bad;
  }
  EXPECT_TRUE(fw::ruleset(samplePlan(), "wg-0.x_Y"));
  // Only a plain user id reaches the rule.
  for (std::string bad : {"-1", "4294967295", "99999999999", "0x10", "065534", "1000 accept", "S-1-5-21-1", " 1000", "1e3"}) {
    auto p = samplePlan();
    p.account = bad;
    auto got = fw::ruleset(p, "Tarn");
    EXPECT_EQ(got ? std::string("accepted") : got.error(), "the allowed account can\u2019t be used in a rule") << bad;
  }
}

// The real nft on the real kernel, in a namespace of its own.
TEST_F(TunnelNetLinux, FirewallRaisedReplacedAndLowered) {
  if (access(sys::nftPath, X_OK) != 0) GTEST_SKIP() << "nftables is not installed";
  std::string r = inNamespace([](std::string& fails) {
    CHECK_HAS(sh("ip link add Tarn type veth peer name tarn-peer && echo ok"), "ok");
    auto plan = samplePlan();
    plan.adapter = if_nametoindex("Tarn");
    plan.localNet = true;
    auto net = makeTunnelNet();
    auto e = net->raiseFirewall(plan);
    CHECK(!e);
    if (e) fails += e.msg + "\n";
    std::string listed = sh("nft list table inet heron");
    CHECK_HAS(listed, "policy drop");
    CHECK_HAS(listed, "meta skuid 0");
    CHECK_HAS(listed, "192.168.0.0/16");
    // A second raise replaces the first: one table, the new rules only.
    plan.localNet = false;
    plan.port = 51999;
    CHECK(!net->raiseFirewall(plan));
    listed = sh("nft list ruleset");
    CHECK(listed.find("192.168.0.0/16") == std::string::npos);
    CHECK(listed.find("51820") == std::string::npos);
    CHECK_HAS(listed, "51999");
    CHECK(sh("nft list tables") == "table inet heron\n");
    // A table of someone else's stays.
    sh("nft add table inet other");
    // A fresh seam, as in the next service start, takes it down; twice is silent.
    makeTunnelNet()->lowerFirewall();
    CHECK(sh("nft list tables") == "table inet other\n");
    auto again = fw::remove();
    CHECK(!again);
    if (again) fails += again.msg + "\n";
    // Only ours: a table of the same name in another family stays.
    sh("nft add table ip heron");
    CHECK(!fw::remove());
    CHECK_HAS(sh("nft list tables"), "table ip heron");
    // An adapter that is gone raises nothing.
    plan.adapter = 99999;
    CHECK_HAS(net->raiseFirewall(plan).msg, "the Tarn adapter is gone");
    CHECK(sh("nft list tables inet") == "table inet other\n");
  });
  EXPECT_EQ(r, "");
}

// What the rules let through, on the real kernel: an uplink to a peer
// namespace (the "internet", also the server), a veth named Tarn as the
// adapter. Each probe is bounded to about a second.
TEST_F(TunnelNetLinux, FirewallBlocksAroundTheAdapter) {
  if (access(sys::nftPath, X_OK) != 0) GTEST_SKIP() << "nftables is not installed";
  std::string r = inNamespace([](std::string& fails) {
    // The peer lives as long as its sleep; killed at the end, it takes its namespace along.
    std::string pid = sh("unshare -n sleep 60 >/dev/null 2>&1 & echo $!");
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    const std::string peer = "nsenter -t " + pid + " -n ";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CHECK_HAS(sh("ip link add up0 type veth peer name up1 && ip link set up1 netns " + pid +
                 " && ip addr add 10.9.9.2/24 dev up0 && ip -6 addr add fd09::2/64 dev up0 nodad && ip link set up0 up && "
                 "ip link set lo up && " + peer + "ip addr add 10.9.9.1/24 dev up1 && " + peer +
                 "ip -6 addr add fd09::1/64 dev up1 nodad && " + peer + "ip link set up1 up && " + peer +
                 "ip link set lo up && ip link add Tarn type veth peer name tarn-peer && echo ok"),
             "ok");
    auto ping = [](const char* addr) { return sh(std::string("ping -c1 -W1 ") + addr + " >/dev/null && echo yes") == "yes\n"; };
    // "reached": a refusal came back, so the packet got through; "silent": dropped.
    // As root, or as the account uid when one is given.
    auto tcp = [](int port, int uid = -1) {
      return sh("timeout 3 python3 -c 'import os,socket,sys\n"
                "if " + std::to_string(uid) + " >= 0: os.setgroups([]); os.setgid(65534); os.setuid(" +
                std::to_string(uid) + ")\n"
                "s=socket.socket(); s.settimeout(1)\n"
                "try: s.connect((\"10.9.9.1\", " + std::to_string(port) + "))\n"
                "except ConnectionRefusedError: print(\"reached\")\n"
                "except OSError: print(\"silent\")'");
    };
    CHECK(ping("10.9.9.1"));
    CHECK(ping("fd09::1"));
    CHECK(tcp(8080) == "reached\n");

    auto plan = samplePlan();
    plan.adapter = if_nametoindex("Tarn");
    plan.server = *parseIP("10.9.9.1");
    auto net = makeTunnelNet();
    CHECK(!net->raiseFirewall(plan));
    CHECK(!ping("10.9.9.1"));
    CHECK(!ping("fd09::1"));
    CHECK(tcp(8080) == "silent\n");
    // The latency probe is the allowed account's: no other account's program gets out.
    CHECK(tcp(443, 65534) == "reached\n");
    CHECK(tcp(443) == "silent\n");
    CHECK(tcp(443, 1001) == "silent\n");
    CHECK(ping("127.0.0.1"));

    plan.localNet = true;  // 10/8 and fc00::/7 are the local network
    CHECK(!net->raiseFirewall(plan));
    CHECK(ping("10.9.9.1"));
    CHECK(ping("fd09::1"));
    CHECK(tcp(8080) == "reached\n");

    net->lowerFirewall();
    plan.localNet = false;
    CHECK(ping("10.9.9.1"));
    sh("kill " + pid);
  });
  EXPECT_EQ(r, "");
}

// The whole bring-up against a real server of devstack/netns.sh; run inside
// its client namespace by tests/netns/run.sh, which passes the spec file and
// a check to run while the tunnel is up.
TEST(NetnsTunnel, AgainstRealServer) {
  const char* specEnv = std::getenv("HERON_NETNS_SPEC");
  if (!specEnv || geteuid() != 0) GTEST_SKIP() << "run by tests/netns/run.sh";
  const char* check = std::getenv("HERON_NETNS_CHECK");
  fs::path spec = specEnv, dir = spec.parent_path();
  auto specText = sys::readFile(spec);
  ASSERT_TRUE(specText.has_value());
  auto snapshot = [] {
    return sh("ip -4 route show table main; ip -6 route show table main; ip -o link show; cat /etc/resolv.conf; "
              "nft list tables");
  };
  std::string before = snapshot();

  // Once stopped by the stop signal, once by the stop marker.
  for (bool byMarker : {false, true}) {
    SCOPED_TRACE(byMarker ? "stop marker" : "stop signal");
    ASSERT_FALSE(sys::writeFile(spec, *specText, 0600));
    stopSignal stop;
    auto net = makeTunnelNet();
    Error result;
    std::jthread t([&] { result = runTunnel(spec, stop, *net); });
    beat b;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      b = readBeatAt(dir / "tunnel.json", time(nullptr)).first;
      if (b.HS != 0 || !b.Error.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(b.HS, 0) << "no handshake in 10 s; error: " << b.Error << "; notes: " << b.Notes;
    EXPECT_FALSE(fs::exists(spec));
    EXPECT_NE(if_nametoindex("Tarn"), 0u);
    if (b.HS != 0 && check && !byMarker) EXPECT_EQ(std::system(check), 0) << check;

    if (byMarker) ASSERT_FALSE(sys::writeFile(dir / "stop", "", 0644));
    if (byMarker) {
      // The marker alone ends the tunnel; the signal afterwards only makes
      // sure the thread can be joined if it did not.
      auto by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (if_nametoindex("Tarn") != 0 && std::chrono::steady_clock::now() < by)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(if_nametoindex("Tarn"), 0u) << "the stop marker did not end the tunnel";
    }
    stop.fire();
    t.join();
    EXPECT_FALSE(result) << result.msg;
    EXPECT_EQ(if_nametoindex("Tarn"), 0u);
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(fs::exists(spec));
    EXPECT_FALSE(fs::exists(dir / "tunnel.json"));
    std::error_code ec;
    fs::remove(dir / "stop", ec);
  }
}

}  // namespace
}  // namespace heron
