// Our WireGuard device's Windows I/O on the stand-in wintun.dll
// (build/*/fakewintun, beside this program in fakewintun\) and on Wine's
// Winsock: the ring, UDP of both families, closing, and two devices made as
// the bring-up makes them carrying packets to each other over loopback.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/sys.h"
#include "platform/windows/wgio_windows.h"
#include "platform/windows/wide.h"
#include "tunnel/wireguard/testnet.h"
#include "windows/fakewintun/fakewintun.h"

namespace heron {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wg::kHeadroom;
using wg::kTailroom;
using wg::packet;

fs::path fakeDll() { return sys::exePath()->parent_path() / L"fakewintun" / L"wintun.dll"; }

// The stand-in's test entries, from the module the loader loaded.
struct fakeRing {
  fakeWintunInfoFn info = nullptr;
  fakeWintunFailCreateFn failCreate = nullptr;
  fakeWintunInjectFn inject = nullptr;
  fakeWintunTakeFn take = nullptr;
  fakeWintunTerminateFn terminate = nullptr;

  fakeWintunInfo now() const {
    fakeWintunInfo i;
    info(&i);
    return i;
  }
  std::vector<uint8_t> taken(uint64_t luid, DWORD waitMs = 2000) const {
    std::vector<uint8_t> b(65536);
    DWORD n = take(luid, b.data(), DWORD(b.size()), waitMs);
    b.resize(n);
    return b;
  }
};

class WgIOWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sys::exists(fakeDll())) << fakeDll().string() << " is missing";
    auto l = wintun::load(fakeDll());
    ASSERT_TRUE(l) << l.error();
    lib = *l;
    HMODULE m = GetModuleHandleW(fakeDll().c_str());
    ASSERT_TRUE(m);
    auto get = [&](const char* n) { return reinterpret_cast<void*>(GetProcAddress(m, n)); };
    f.info = reinterpret_cast<fakeWintunInfoFn>(get("FakeWintunInfo"));
    f.failCreate = reinterpret_cast<fakeWintunFailCreateFn>(get("FakeWintunFailCreate"));
    f.inject = reinterpret_cast<fakeWintunInjectFn>(get("FakeWintunInject"));
    f.take = reinterpret_cast<fakeWintunTakeFn>(get("FakeWintunTake"));
    f.terminate = reinterpret_cast<fakeWintunTerminateFn>(get("FakeWintunTerminate"));
    ASSERT_TRUE(f.info && f.failCreate && f.inject && f.take && f.terminate);
    before = f.now();
  }
  void TearDown() override {
    io.reset();
    if (!f.info) return;
    auto after = f.now();
    EXPECT_EQ(after.adapters, before.adapters) << "an adapter was left open";
    EXPECT_EQ(after.sessions, before.sessions) << "a session was left running";
    EXPECT_EQ(after.misuse, before.misuse) << "the ring was used as the library forbids";
  }

  // An adapter of its own with the I/O on it; the smallest ring unless told.
  void open(uint32_t ring = wintun::kMinRing, int mtu = 1420) {
    GUID g{};
    wintun::adapterHandle a = lib->createAdapter(L"TarnTest", L"Tarn", &g);
    ASSERT_TRUE(a);
    NET_LUID l{};
    lib->getAdapterLuid(a, &l);
    luid = l.Value;
    wgIOOptions o;
    o.ringBytes = ring;
    o.log = [this](const std::string& s) { logged.push_back(s); };
    auto made = makeWgIO(*lib, a, mtu, o);
    if (!made) lib->closeAdapter(a);
    ASSERT_TRUE(made) << made.error();
    io = std::move(*made);
  }

  const wintun::api* lib = nullptr;
  fakeRing f;
  fakeWintunInfo before{};
  std::unique_ptr<wg::packetIO> io;
  uint64_t luid = 0;
  std::vector<std::string> logged;
};

std::vector<uint8_t> bytesOf(size_t n, uint8_t tag) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(tag + i * 7);
  return v;
}

TEST_F(WgIOWindows, RingPacketsArriveWholeWithRoomAroundEach) {
  ASSERT_NO_FATAL_FAILURE(open());
  // Sizes from one byte to the MTU; one larger than any slot is dropped and
  // does not hold up the next.
  std::vector<std::vector<uint8_t>> sent = {bytesOf(1, 1), bytesOf(60, 2), bytesOf(1420, 3)};
  for (auto& p : sent) ASSERT_TRUE(f.inject(luid, p.data(), DWORD(p.size())));
  auto huge = bytesOf(4000, 9);
  ASSERT_TRUE(f.inject(luid, huge.data(), DWORD(huge.size())));
  sent.push_back(bytesOf(40, 4));
  ASSERT_TRUE(f.inject(luid, sent.back().data(), DWORD(sent.back().size())));

  std::vector<packet> got(16);
  size_t n = 0;
  while (n < sent.size()) {
    size_t k = io->readTun(std::span<packet>(got.data() + n, got.size() - n));
    ASSERT_GT(k, 0u);
    n += k;
  }
  ASSERT_EQ(n, sent.size());
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(std::vector<uint8_t>(got[i].data, got[i].data + got[i].len), sent[i]) << i;
    // The room around one packet never reaches into another's.
    for (size_t j = 0; j < n; ++j)
      if (j != i) {
        const uint8_t *lo = got[i].data - kHeadroom, *hi = got[i].data + got[i].len + kTailroom;
        EXPECT_TRUE(hi <= got[j].data - kHeadroom || lo >= got[j].data + got[j].len + kTailroom) << i << " " << j;
      }
  }
  EXPECT_EQ(logged.size(), 1u) << "the oversized packet is reported once";

  // Every packet went back to the ring: a ring's worth fits again, twice.
  for (int round = 0; round < 2; ++round) {
    auto p = bytesOf(1400, uint8_t(round));
    int fitted = 0;
    while (fitted < 200 && f.inject(luid, p.data(), DWORD(p.size()))) ++fitted;
    EXPECT_GT(fitted, 80) << round;
    EXPECT_LT(fitted, 200) << "a full ring refuses more";
    int read = 0;
    while (read < fitted) read += int(io->readTun(got));
    EXPECT_EQ(read, fitted);
  }
}

TEST_F(WgIOWindows, WritesLeaveInOrderAndAFullRingDropsInsteadOfBlocking) {
  ASSERT_NO_FATAL_FAILURE(open());
  std::vector<std::vector<uint8_t>> data;
  std::vector<packet> pkts;
  for (int i = 0; i < 200; ++i) data.push_back(bytesOf(1400, uint8_t(i)));
  for (auto& d : data) pkts.push_back(packet{d.data(), uint32_t(d.size()), {}});
  // Nobody takes from the ring meanwhile: it fills, and the rest is dropped.
  auto t0 = std::chrono::steady_clock::now();
  io->writeTun(pkts);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  size_t taken = 0;
  for (;; ++taken) {
    auto b = f.taken(luid, 100);
    if (b.empty()) break;
    ASSERT_EQ(b, data[taken]) << "out of order at " << taken;
  }
  EXPECT_GT(taken, 80u);
  EXPECT_LT(taken, 200u);
  // With room again, writes go through.
  io->writeTun(std::span<const packet>(pkts.data(), 1));
  EXPECT_EQ(f.taken(luid), data[0]);
}

TEST_F(WgIOWindows, CloseWakesBlockedReadsEndsTheSessionAndRemovesTheAdapter) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(io->openUdp(0));
  std::atomic<int> done{0};
  std::vector<packet> a(8), b(8);
  std::thread tun([&] {
    EXPECT_EQ(io->readTun(a), 0u);
    ++done;
  });
  std::thread udp([&] {
    EXPECT_EQ(io->recvUdp(b), 0u);
    ++done;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(done, 0) << "reads block while nothing comes";
  EXPECT_EQ(f.now().sessions, before.sessions + 1);
  io->close();
  tun.join();
  udp.join();
  EXPECT_EQ(done, 2);
  auto i = f.now();
  EXPECT_EQ(i.sessions, before.sessions);
  EXPECT_EQ(i.adapters, before.adapters);
  // Everything later is refused at once and touches nothing.
  EXPECT_EQ(io->readTun(a), 0u);
  EXPECT_EQ(io->recvUdp(b), 0u);
  uint8_t x[64] = {};
  packet p{x + kHeadroom, 8, {}};
  io->writeTun(std::span<const packet>(&p, 1));
  io->sendUdp(std::span<const packet>(&p, 1));
  EXPECT_FALSE(io->openUdp(0));
  EXPECT_TRUE(io->bind4(0));
  io->close();
}

TEST_F(WgIOWindows, AnAdapterThatGoesEndsItsReads) {
  ASSERT_NO_FATAL_FAILURE(open());
  std::vector<packet> a(8);
  std::thread tun([&] { EXPECT_EQ(io->readTun(a), 0u); });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(io->lost(), "");
  f.terminate(luid);
  tun.join();
  // The monitor learns it from here and ends the tunnel.
  EXPECT_EQ(io->lost(), "the Tarn adapter was switched off or removed");
  EXPECT_EQ(io->readTun(a), 0u);
  uint8_t x[64] = {};
  packet p{x + kHeadroom, 8, {}};
  io->writeTun(std::span<const packet>(&p, 1));
}

// A plain Winsock socket on loopback, as the far peer.
struct plainSock {
  SOCKET s = INVALID_SOCKET;
  wg::endpoint ep;
  explicit plainSock(bool v6) {
    s = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    SOCKADDR_STORAGE ss{};
    int len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
    int buf = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&buf), sizeof buf);
    DWORD ms = 2000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    len = sizeof ss;
    getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
    ep.ip = v6 ? *parseIP("::1") : *parseIP("127.0.0.1");
    ep.port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~plainSock() {
    if (s != INVALID_SOCKET) closesocket(s);
  }
  bool ok() const { return s != INVALID_SOCKET && ep.port; }
  void sendTo(const wg::endpoint& to, const std::vector<uint8_t>& d) const {
    SOCKADDR_STORAGE ss{};
    int len;
    if (to.ip.v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(to.port);
      std::memcpy(&a->sin6_addr, to.ip.b.data(), 16);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(to.port);
      std::memcpy(&a->sin_addr, to.ip.b.data(), 4);
      len = sizeof *a;
    }
    sendto(s, reinterpret_cast<const char*>(d.data()), int(d.size()), 0, reinterpret_cast<sockaddr*>(&ss), len);
  }
  std::vector<uint8_t> receive() const {
    std::vector<uint8_t> b(65536);
    int r = recv(s, reinterpret_cast<char*>(b.data()), int(b.size()), 0);
    b.resize(r > 0 ? size_t(r) : 0);
    return b;
  }
};

// Reads from io until n datagrams came; after 10 s it closes io, which ends
// the read, so a lost datagram fails the test instead of hanging it.
std::vector<std::pair<wg::endpoint, std::vector<uint8_t>>> readUdp(wg::packetIO& io, size_t n) {
  std::vector<std::pair<wg::endpoint, std::vector<uint8_t>>> got;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, 10s, [&] { return done; })) io.close();
  });
  std::vector<packet> b(64);
  while (got.size() < n) {
    size_t k = io.recvUdp(b);
    if (!k) break;
    for (size_t i = 0; i < k; ++i) got.push_back({b[i].ep, std::vector<uint8_t>(b[i].data, b[i].data + b[i].len)});
  }
  {
    std::lock_guard l(mu);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  return got;
}

TEST_F(WgIOWindows, UdpCarriesBothFamiliesWithTheirSources) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto port = io->openUdp(0);
  ASSERT_TRUE(port) << port.error();
  ASSERT_NE(*port, 0);
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    plainSock peer(v6);
    if (v6 && !peer.ok()) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_TRUE(peer.ok());
    wg::endpoint us{peer.ep.ip, *port};
    std::vector<std::vector<uint8_t>> sent = {bytesOf(1, 1), bytesOf(148, 2), bytesOf(1452, 3), bytesOf(9000, 4)};
    for (auto& d : sent) peer.sendTo(us, d);
    auto got = readUdp(*io, sent.size());
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(got[i].first, peer.ep) << got[i].first.text();
      EXPECT_EQ(got[i].second, sent[i]) << i;
    }
    // And back, from the room the device leaves around a packet.
    std::vector<uint8_t> room(kHeadroom + 200 + kTailroom);
    auto d = bytesOf(200, 7);
    std::copy(d.begin(), d.end(), room.begin() + kHeadroom);
    packet p{room.data() + kHeadroom, 200, peer.ep};
    io->sendUdp(std::span<const packet>(&p, 1));
    EXPECT_EQ(peer.receive(), d);
  }
}

TEST_F(WgIOWindows, SendersOnSeveralThreadsEachGetEveryDatagramThrough) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(io->openUdp(0));
  plainSock peer(false);
  ASSERT_TRUE(peer.ok());
  constexpr int kThreads = 4, kEach = 150;
  std::set<std::vector<uint8_t>> seen;
  std::thread rx([&] {
    while (seen.size() < size_t(kThreads * kEach)) {
      auto b = peer.receive();
      if (b.empty()) break;
      seen.insert(b);
    }
  });
  std::vector<std::thread> tx;
  for (int t = 0; t < kThreads; ++t)
    tx.emplace_back([&, t] {
      for (int i = 0; i < kEach; i += 5) {
        std::vector<std::vector<uint8_t>> room;
        std::vector<packet> batch;
        for (int k = 0; k < 5; ++k) {
          room.emplace_back(kHeadroom + 600 + kTailroom, uint8_t(t));
          room.back()[kHeadroom] = uint8_t(t);
          room.back()[kHeadroom + 1] = uint8_t(i + k);
        }
        for (auto& r : room) batch.push_back(packet{r.data() + kHeadroom, 600, peer.ep});
        io->sendUdp(batch);
      }
    });
  for (auto& t : tx) t.join();
  rx.join();
  EXPECT_EQ(seen.size(), size_t(kThreads * kEach));
  for (auto& b : seen) {
    ASSERT_EQ(b.size(), 600u);
    EXPECT_TRUE(std::all_of(b.begin() + 2, b.end(), [&](uint8_t c) { return c == b[0]; })) << "torn datagram";
  }
}

TEST_F(WgIOWindows, ARebindMovesTheBlockedReaderAndKeepsTheInterfaceBinding) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto first = io->openUdp(0);
  ASSERT_TRUE(first);
  // Bound to the loopback interface, then moved: traffic still flows.
  EXPECT_FALSE(io->bind4(1));
  std::vector<std::pair<wg::endpoint, std::vector<uint8_t>>> got;
  std::thread reader([&] { got = readUdp(*io, 1); });
  std::this_thread::sleep_for(100ms);
  auto second = io->openUdp(0);
  plainSock peer(false);
  if (second) peer.sendTo(wg::endpoint{*parseIP("127.0.0.1"), *second}, bytesOf(32, 5));
  reader.join();
  ASSERT_TRUE(second);
  ASSERT_NE(*second, *first);
  ASSERT_TRUE(peer.ok());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, bytesOf(32, 5));
  EXPECT_FALSE(io->bind4(0));
  std::vector<uint8_t> room(kHeadroom + 16 + kTailroom, 3);
  packet p{room.data() + kHeadroom, 16, peer.ep};
  io->sendUdp(std::span<const packet>(&p, 1));
  EXPECT_EQ(peer.receive().size(), 16u);
}

TEST_F(WgIOWindows, BadRingSizesAreRefusedAndTheAdapterStaysTheCallers) {
  GUID g{};
  wintun::adapterHandle a = lib->createAdapter(L"TarnTest", L"Tarn", &g);
  ASSERT_TRUE(a);
  for (uint32_t ring : {uint32_t(0), uint32_t(wintun::kMinRing / 2), uint32_t(wintun::kMinRing + 1), uint32_t(wintun::kMaxRing * 2)}) {
    wgIOOptions o;
    o.ringBytes = ring;
    EXPECT_FALSE(makeWgIO(*lib, a, 1420, o)) << ring;
  }
  EXPECT_EQ(f.now().adapters, before.adapters + 1);
  lib->closeAdapter(a);
}

// ---- adoption: the tunnel seam's adapter and device ----

TEST_F(WgIOWindows, TheSeamMakesTheTarnAdapterAndTheDeviceTakesItOver) {
  auto net = makeTunnelNet(fakeDll());
  auto luid = net->createAdapter(1380);
  ASSERT_TRUE(luid) << luid.error();
  auto i = f.now();
  EXPECT_EQ(i.adapters, before.adapters + 1);
  EXPECT_STREQ(i.lastName, L"Tarn");
  EXPECT_STREQ(i.lastType, L"Tarn");
  const GUID fixed = {0x0773E5A1, 0x0E7C, 0x4F2B, {0x9A, 0x1D, 0x3B, 0x91, 0xC5, 0x5D, 0x0E, 0x27}};
  EXPECT_TRUE(IsEqualGUID(i.lastGuid, fixed));
  EXPECT_FALSE(net->createDevice(*luid + 1)) << "only on the adapter just made";
  auto dev = net->createDevice(*luid);
  ASSERT_TRUE(dev) << dev.error();
  EXPECT_EQ(f.now().sessions, before.sessions + 1);
  EXPECT_FALSE(net->createDevice(*luid)) << "the adapter is the device's now";
  EXPECT_TRUE((*dev)->canBind());
  ASSERT_FALSE((*dev)->up());
  EXPECT_FALSE((*dev)->bind4(0));
  // The seam going first leaves the device's adapter alone.
  net.reset();
  EXPECT_EQ(f.now().adapters, before.adapters + 1);
  (*dev)->close();
  EXPECT_EQ(f.now().adapters, before.adapters) << "closing the device removes the adapter";
}

TEST_F(WgIOWindows, TheSeamReportsAdapterFailuresAndLeavesNothing) {
  {
    auto net = makeTunnelNet(fakeDll());
    f.failCreate(ERROR_ACCESS_DENIED);
    auto luid = net->createAdapter(1420);
    ASSERT_FALSE(luid);
    EXPECT_EQ(luid.error(), win::errorText(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(net->createDevice(0));
  }
  {
    // An adapter no device took goes with the seam.
    auto net = makeTunnelNet(fakeDll());
    ASSERT_TRUE(net->createAdapter(1420));
  }
  EXPECT_EQ(f.now().adapters, before.adapters);
  auto missing = makeTunnelNet(fakeDll().parent_path() / L"absent" / L"wintun.dll")->createAdapter(1420);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("wintun.dll: ", 0), 0u) << missing.error();
}

TEST_F(WgIOWindows, TwoDevicesFromTheSeamHandshakeAndCarryPacketsBothWays) {
  // The whole device under Wine: its threads, libgcrypt, Winsock and the ring.
  auto netA = makeTunnelNet(fakeDll()), netB = makeTunnelNet(fakeDll());
  auto la = netA->createAdapter(1420), lb = netB->createAdapter(1420);
  ASSERT_TRUE(la && lb);
  auto da = netA->createDevice(*la), db = netB->createDevice(*lb);
  ASSERT_TRUE(da && db);
  auto& a = **da;
  auto& b = **db;
  wg::secret32 ka, kb;
  wg::newPrivate(ka.data());
  wg::newPrivate(kb.data());
  wg::key pa, pb;
  wg::x25519Base(pa.data(), ka.data());
  wg::x25519Base(pb.data(), kb.data());
  ASSERT_FALSE(b.set("private_key=" + wg::test::keyHexOf(kb.data()) + "\nreplace_peers=true\npublic_key=" +
                     wg::test::keyHexOf(pa.data()) + "\nreplace_allowed_ips=true\nallowed_ip=10.9.0.1/32\n"));
  ASSERT_FALSE(b.up());
  auto bs = b.get();
  ASSERT_TRUE(bs);
  auto at = bs->find("listen_port=");
  ASSERT_NE(at, std::string::npos);
  int portB = std::atoi(bs->c_str() + at + 12);
  ASSERT_GT(portB, 0);
  ASSERT_FALSE(a.set("private_key=" + wg::test::keyHexOf(ka.data()) + "\nreplace_peers=true\npublic_key=" +
                     wg::test::keyHexOf(pb.data()) + "\nendpoint=127.0.0.1:" + std::to_string(portB) +
                     "\nreplace_allowed_ips=true\nallowed_ip=10.9.0.0/24\n"));
  ASSERT_FALSE(a.up());

  auto toB = wg::test::ip4("10.9.0.1", "10.9.0.2", 1000);
  ASSERT_TRUE(f.inject(*la, toB.data(), DWORD(toB.size())));
  EXPECT_EQ(f.taken(*lb, 10000), toB) << "A's packet out of B's adapter";
  auto toA = wg::test::ip4("10.9.0.2", "10.9.0.1", 300);
  ASSERT_TRUE(f.inject(*lb, toA.data(), DWORD(toA.size())));
  EXPECT_EQ(f.taken(*la, 5000), toA) << "B's answer out of A's adapter";
  // A source B's peer may not use is dropped, not delivered.
  auto spoofed = wg::test::ip4("10.9.0.7", "10.9.0.2", 100);
  ASSERT_TRUE(f.inject(*la, spoofed.data(), DWORD(spoofed.size())));
  EXPECT_TRUE(f.taken(*lb, 500).empty());

  auto state = a.get();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->find("last_handshake_time_sec=0\n"), std::string::npos) << *state;
  EXPECT_NE(state->find("rx_bytes="), std::string::npos);
  a.close();
  b.close();
  EXPECT_EQ(f.now().sessions, before.sessions);
}

}  // namespace
}  // namespace heron
