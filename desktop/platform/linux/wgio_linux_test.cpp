#include "platform/linux/wgio_linux.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "tunnel/wireguard/device.h"

namespace heron {
namespace {

using namespace std::chrono_literals;

std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return "popen failed";
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// Runs body in a forked child inside a new network namespace; the child's
// failures come back as text. Bounded at 60 s.
std::string isolated(const std::function<void(std::string&)>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string fails;
    if (unshare(CLONE_NEWNET) != 0)
      fails = "unshare failed";
    else
      body(fails);
    (void)!write(fds[1], fails.data(), fails.size());
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  for (auto end = std::chrono::steady_clock::now() + 60s;;) {
    pollfd pf{fds[0], POLLIN, 0};
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0 || poll(&pf, 1, left) <= 0) {
      kill(pid, SIGKILL);
      out += "timed out";
      break;
    }
    char buf[512];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st)) out += " child died";
  return out;
}

#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) fails += std::string("failed: ") + #cond + "\n"; \
  } while (0)

struct WgIOLinux : ::testing::Test {
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  }
};

wg::endpoint ep(const char* ip, uint16_t port) { return wg::endpoint{*parseIP(ip), port}; }

// The TUN device deleted under a blocked reader (`ip link delete`): the read
// ends and the I/O says the adapter was removed, with offloads and without.
TEST_F(WgIOLinux, ADeletedAdapterEndsReadsAndIsLost) {
  auto fails = isolated([](std::string& fails) {
    for (bool offload : {true, false}) {
      wgIOOptions o;
      o.tunOffload = offload;
      auto io = makeWgIO("hwgl0", o);
      CHECK(io);
      if (!io) return;
      CHECK(!(*io)->up());
      CHECK((*io)->lost().empty());
      std::vector<wg::packet> in(8);
      std::thread reader([&] {
        while ((*io)->readTun(in) != 0) {
        }
      });
      std::this_thread::sleep_for(100ms);
      CHECK((*io)->lost().empty());
      sh("ip link delete hwgl0");
      reader.join();
      CHECK((*io)->lost() == "the hwgl0 adapter was removed");
      CHECK((*io)->readTun(in) == 0);
    }
  });
  EXPECT_EQ(fails, "");
}

TEST_F(WgIOLinux, UdpBatchesArriveWholeAndInOrder) {
  auto fails = isolated([](std::string& fails) {
    sh("ip link set lo up");
    for (bool offload : {true, false}) {
      wgIOOptions o;
      o.udpOffload = offload;
      auto a = makeWgIO("hwgu0", o), b = makeWgIO("hwgu1", o);
      CHECK(a && b);
      if (!a || !b) return;
      auto pa = (*a)->openUdp(0), pb = (*b)->openUdp(0);
      CHECK(pa && pb && *pa && *pb);
      if (!pa || !pb) return;
      // 200 datagrams: runs of equal size to one destination (segmented by
      // the kernel), a short one ending each run, and IPv6 in between.
      std::vector<std::vector<uint8_t>> bufs;
      std::vector<wg::packet> out;
      for (int i = 0; i < 200; ++i) {
        size_t len = i % 50 == 49 ? 100 : 1452;
        std::vector<uint8_t> d(wg::kHeadroom + len + wg::kTailroom);
        for (size_t k = 0; k < len; ++k) d[wg::kHeadroom + k] = uint8_t(i + k);
        bufs.push_back(std::move(d));
      }
      for (int i = 0; i < 200; ++i) {
        size_t len = i % 50 == 49 ? 100 : 1452;
        out.push_back(wg::packet{bufs[size_t(i)].data() + wg::kHeadroom, uint32_t(len),
                                 i >= 100 && i < 120 ? ep("::1", *pb) : ep("127.0.0.1", *pb)});
      }
      (*a)->sendUdp(out);
      std::vector<wg::packet> in(128);
      int got4 = 0, got6 = 0, bad = 0;
      std::vector<int> order4;
      auto deadline = std::chrono::steady_clock::now() + 5s;
      while (got4 + got6 < 200 && std::chrono::steady_clock::now() < deadline) {
        size_t n = (*b)->recvUdp(in);
        for (size_t k = 0; k < n; ++k) {
          auto& p = in[k];
          // Which datagram this is, by its bytes.
          int idx = -1;
          for (int j = 0; j < 200; ++j)
            if (out[size_t(j)].len == p.len && std::memcmp(out[size_t(j)].data, p.data, p.len) == 0) idx = j;
          if (idx < 0 || p.ep.port != *pa) ++bad;
          if (p.ep.ip.v6) {
            ++got6;
          } else {
            ++got4;
            order4.push_back(idx);
          }
        }
      }
      CHECK(got4 == 180);
      CHECK(got6 == 20);
      CHECK(bad == 0);
      CHECK(std::is_sorted(order4.begin(), order4.end()));
      (*a)->close();
      (*b)->close();
      // A closed reader returns at once.
      CHECK((*b)->recvUdp(in) == 0);
    }
  });
  EXPECT_EQ(fails, "");
}

// Two of our devices on two TUN devices in two namespaces joined by a veth
// pair: a handshake, a ping, and bulk TCP both ways through the offloads.
TEST_F(WgIOLinux, TwoDevicesCarryPingAndBulkTcp) {
  auto fails = isolated([](std::string& fails) {
    // This process is in ns1. A thread that unshares again is in ns2; what it
    // creates (TUN, sockets) stays there.
    std::string ns2pid;
    wg::secret32 ka, kb;
    wg::newPrivate(ka.data());
    wg::newPrivate(kb.data());
    wg::key pa, pb;
    wg::x25519Base(pa.data(), ka.data());
    wg::x25519Base(pb.data(), kb.data());
    auto hexOf = [](const uint8_t* k) {
      char b[65];
      for (int i = 0; i < 32; ++i) std::snprintf(b + 2 * i, 3, "%02x", k[i]);
      return std::string(b, 64);
    };
    std::unique_ptr<wg::device> devB;
    int listenFd = -1;
    std::string bFails;
    std::thread t2([&] {
      if (unshare(CLONE_NEWNET) != 0) {
        bFails = "unshare 2 failed";
        return;
      }
      // A process parked in ns2, so `ip` can name the namespace by its pid.
      ns2pid = sh("sleep 60 >/dev/null 2>&1 & echo -n $!");
      sh("ip link set lo up");
      auto io = makeWgIO("hwgb0");
      if (!io) {
        bFails = "io b: " + io.error();
        return;
      }
      devB = std::make_unique<wg::device>(std::move(*io), wg::systemClock());
      if (devB->set("private_key=" + hexOf(kb.data()) + "\nlisten_port=51999\npublic_key=" + hexOf(pa.data()) +
                    "\nallowed_ip=10.232.0.1/32\nallowed_ip=fd32::1/128\n"))
        bFails = "set b";
      if (devB->up()) bFails = "up b";
      sh("ip addr add 10.232.0.2/24 dev hwgb0 && ip addr add fd32::2/64 dev hwgb0 nodad && ip link set hwgb0 mtu 1420");
      // One listener for both families.
      listenFd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(5001);
      int one = 1, zero = 0;
      setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      setsockopt(listenFd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      if (bind(listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listenFd, 1) != 0)
        bFails = "listen";
    });
    t2.join();
    fails += bFails;
    if (!bFails.empty()) return;
    sh("ip link set lo up && ip link add hwgva type veth peer name hwgvb netns " + ns2pid +
       " && ip addr add 10.231.0.1/24 dev hwgva && ip link set hwgva up");
    // The veth end in ns2, configured there.
    sh("nsenter -t " + ns2pid + " -n sh -c 'ip addr add 10.231.0.2/24 dev hwgvb; ip link set hwgvb up'");
    auto io = makeWgIO("hwga0");
    CHECK(io);
    if (!io) return;
    wg::device devA(std::move(*io), wg::systemClock());
    CHECK(!devA.set("private_key=" + hexOf(ka.data()) + "\npublic_key=" + hexOf(pb.data()) +
                    "\nendpoint=10.231.0.2:51999\nallowed_ip=10.232.0.0/24\nallowed_ip=fd32::/64\n"));
    CHECK(!devA.up());
    sh("ip addr add 10.232.0.1/24 dev hwga0 && ip addr add fd32::1/64 dev hwga0 nodad && ip link set hwga0 mtu 1420");
    std::string ping = sh("ping -c 2 -i 0.2 -W 3 10.232.0.2");
    CHECK(ping.find(" 0% packet loss") != std::string::npos);
    // Pinned to the veth by index, then unpinned: traffic flows both times.
    CHECK(devA.canBind());
    uint32_t veth = std::stoul("0" + sh("cat /sys/class/net/hwgva/ifindex"));
    CHECK(!devA.bind4(veth));
    CHECK(sh("ping -c 1 -W 3 10.232.0.2").find(" 0% packet loss") != std::string::npos);
    CHECK(!devA.bind4(0));

    // 16 MB each way over one TCP connection, checked byte for byte, over
    // IPv4 and then IPv6 inside the tunnel.
    constexpr size_t kBytes = 16 << 20;
    for (bool v6 : {false, true}) {
      std::string serverFails;
      std::thread server([&] {
        int c = accept(listenFd, nullptr, nullptr);
        if (c < 0) {
          serverFails = "accept";
          return;
        }
        std::vector<uint8_t> buf(65536);
        size_t got = 0;
        uint64_t sum = 0;
        while (got < kBytes) {
          ssize_t n = recv(c, buf.data(), buf.size(), 0);
          if (n <= 0) break;
          for (ssize_t i = 0; i < n; ++i) sum += uint8_t((got + size_t(i)) * 7) == buf[size_t(i)] ? 0 : 1;
          got += size_t(n);
        }
        if (got != kBytes || sum) serverFails = "server got " + std::to_string(got) + " bad " + std::to_string(sum);
        for (size_t off = 0; off < kBytes;) {
          size_t n = std::min(buf.size(), kBytes - off);
          for (size_t i = 0; i < n; ++i) buf[i] = uint8_t((off + i) * 13);
          ssize_t w = send(c, buf.data(), n, MSG_NOSIGNAL);
          if (w <= 0) break;
          off += size_t(w);
        }
        close(c);
      });
      int s = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_storage to{};
      socklen_t toLen;
      if (v6) {
        auto* t = reinterpret_cast<sockaddr_in6*>(&to);
        t->sin6_family = AF_INET6;
        t->sin6_port = htons(5001);
        inet_pton(AF_INET6, "fd32::2", &t->sin6_addr);
        toLen = sizeof *t;
      } else {
        auto* t = reinterpret_cast<sockaddr_in*>(&to);
        t->sin_family = AF_INET;
        t->sin_port = htons(5001);
        inet_pton(AF_INET, "10.232.0.2", &t->sin_addr);
        toLen = sizeof *t;
      }
      timeval tv{20, 0};
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      CHECK(connect(s, reinterpret_cast<sockaddr*>(&to), toLen) == 0);
      std::vector<uint8_t> buf(65536);
      for (size_t off = 0; off < kBytes;) {
        size_t n = std::min(buf.size(), kBytes - off);
        for (size_t i = 0; i < n; ++i) buf[i] = uint8_t((off + i) * 7);
        ssize_t w = send(s, buf.data(), n, MSG_NOSIGNAL);
        if (w <= 0) break;
        off += size_t(w);
      }
      size_t got = 0, bad = 0;
      while (got < kBytes) {
        ssize_t n = recv(s, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) bad += uint8_t((got + size_t(i)) * 13) != buf[size_t(i)];
        got += size_t(n);
      }
      if (got != kBytes || bad) fails += std::string(v6 ? "v6" : "v4") + " client got " + std::to_string(got) + "\n";
      close(s);
      server.join();
      fails += serverFails;
    }
    CHECK(devA.drops().badAuth == 0 && devB->drops().badAuth == 0);
    auto g = devA.get();
    CHECK(g && g->find("last_handshake_time_sec=0\n") == std::string::npos);
    // Closing takes the adapter with it, at once.
    devA.close();
    CHECK(sh("ip link show hwga0").find("does not exist") != std::string::npos);
    devB->close();
    sh("kill " + ns2pid);
  });
  EXPECT_EQ(fails, "");
}

}  // namespace
}  // namespace heron
