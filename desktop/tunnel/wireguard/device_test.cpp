#include "tunnel/wireguard/device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "tunnel/wireguard/testnet.h"

namespace heron::wg {
namespace {

using namespace test;

// A client A (tunnel address 10.9.0.2) and a server B (10.9.0.1) that knows
// no endpoint for A until A turns up.
struct pair : ::testing::Test {
  manualClock clk;
  memNet net;
  node a{net, clk, "10.200.0.1", 1000};
  node b{net, clk, "10.200.0.2", 2000};

  void SetUp() override {
    ASSERT_FALSE(a.dev->set("private_key=" + keyHexOf(a.priv.data()) + "\nreplace_peers=true\npublic_key=" +
                            keyHexOf(b.pub.data()) +
                            "\nendpoint=10.200.0.2:2000\nreplace_allowed_ips=true\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"));
    ASSERT_FALSE(b.dev->set("private_key=" + keyHexOf(b.priv.data()) + "\nlisten_port=2000\npublic_key=" +
                            keyHexOf(a.pub.data()) + "\nallowed_ip=10.9.0.2/32\nallowed_ip=fd00::2/128\n"));
    ASSERT_FALSE(a.dev->up());
    ASSERT_FALSE(b.dev->up());
  }

  // Moves time in steps, running both devices' timers and the wire.
  void run(int64_t ns, int64_t step = kSecond / 10) {
    for (int64_t end = clk.t + ns; clk.t < end;) {
      clk.t = std::min(end, clk.t + step);
      a.dev->tick();
      b.dev->tick();
      net.pump();
    }
  }
  // Datagrams of one type sent from a host since index `from` of the log.
  std::vector<size_t> sent(const node& n, uint8_t type, size_t from = 0) {
    std::vector<size_t> at;
    for (size_t i = from; i < net.log.size(); ++i)
      if (net.log[i].from == n.io->self && net.log[i].bytes[0] == type) at.push_back(i);
    return at;
  }
  size_t count(const node& n, uint8_t type, size_t from = 0) { return sent(n, type, from).size(); }
  bool keepaliveSent(const node& n, size_t from) {
    for (auto i : sent(n, kData, from))
      if (net.log[i].bytes.size() == kMinDataSize) return true;
    return false;
  }
  // A's packets now come through a NAT with another address and port.
  void behindNat(const endpoint& moved) {
    memIO* aio = a.io;
    net.filter = [aio, moved](datagram& g) {
      if (g.from == aio->self) g.from = moved;
      if (g.to == moved) g.to = aio->self;
      return true;
    };
  }

  void handshake() {
    a.send(ip4("10.9.0.2", "10.9.0.1"));
    net.pump();
    ASSERT_EQ(b.io->tunWritten.size(), 1u);
  }
};

TEST_F(pair, HandshakeCarriesDataBothWaysAndCounts) {
  int doneA = 0, doneB = 0;
  a.dev->onHandshake([&] { doneA++; });
  b.dev->onHandshake([&] { doneB++; });
  auto ping = ip4("10.9.0.2", "10.9.0.1", 36);
  a.send(ping);
  net.pump();
  // Each side says so once its session stands: A on the response, B on A's first data.
  EXPECT_EQ(doneA, 1);
  EXPECT_EQ(doneB, 1);
  // Initiation, response, then the staged packet: B has it, byte for byte.
  ASSERT_EQ(b.io->tunWritten.size(), 1u);
  EXPECT_EQ(b.io->tunWritten[0], ping);
  EXPECT_EQ(count(a, kInitiation), 1u);
  EXPECT_EQ(count(b, kResponse), 1u);
  ASSERT_EQ(net.log.size(), 3u);
  EXPECT_EQ(net.log[0].bytes.size(), kInitiationSize);
  EXPECT_EQ(net.log[1].bytes.size(), kResponseSize);
  // 56 bytes padded to 64, plus header and tag.
  EXPECT_EQ(net.log[2].bytes.size(), 64 + kMinDataSize);

  auto pong = ip6("fd00::1", "fd00::2", 3);
  auto pong4 = ip4("10.9.0.1", "10.9.0.2", 1380);
  b.send(pong4);
  net.pump();
  ASSERT_EQ(a.io->tunWritten.size(), 1u);
  EXPECT_EQ(a.io->tunWritten[0], pong4);
  // 1400 bytes pad up to 1408 but never past the MTU.
  EXPECT_EQ(net.log.back().bytes.size(), 1408 + kMinDataSize);
  b.io->mtuValue = 1404;
  b.dev->tick();
  b.send(pong4);
  net.pump();
  EXPECT_EQ(net.log.back().bytes.size(), 1404 + kMinDataSize);

  // B learnt A's endpoint from the handshake; the counters are the datagrams.
  EXPECT_EQ(b.getValue("endpoint"), "10.200.0.1:1000");
  EXPECT_EQ(a.getValue("tx_bytes"), std::to_string(kInitiationSize + 64 + kMinDataSize));
  EXPECT_EQ(a.getValue("rx_bytes"), std::to_string(kResponseSize + 2 * kMinDataSize + 1408 + 1404));
  EXPECT_EQ(a.getValue("last_handshake_time_sec"), std::to_string(clk.wall() / kSecond));
  EXPECT_NE(b.getValue("last_handshake_time_sec"), "0");
  EXPECT_EQ(b.getValue("listen_port"), "2000");
}

TEST_F(pair, ForgedReplayedAndMisaddressedPacketsAreDropped) {
  handshake();
  size_t dataAt = sent(a, kData).back();
  auto good = net.log[dataAt];
  // The same datagram again: refused by the replay window.
  net.wire.push_back(good);
  net.pump();
  EXPECT_EQ(b.io->tunWritten.size(), 1u);
  EXPECT_EQ(b.dev->drops().replayed, 1u);
  // One flipped bit in the counter, the ciphertext or the tag of a packet
  // not seen yet; the forgeries burn no counter, so the real one gets in.
  a.send(ip4("10.9.0.2", "10.9.0.1"));
  ASSERT_EQ(net.wire.size(), 1u);
  auto fresh = net.wire.front();
  net.wire.clear();
  for (size_t at : {size_t(8), size_t(20), fresh.bytes.size() - 1}) {
    auto bad = fresh;
    bad.bytes[at] ^= 4;
    net.wire.push_back(bad);
  }
  net.wire.push_back(fresh);
  net.pump();
  EXPECT_EQ(b.io->tunWritten.size(), 2u);
  EXPECT_EQ(b.dev->drops().badAuth, 3u);
  EXPECT_EQ(b.dev->drops().replayed, 1u);
  // A packet whose inner source is not among A's allowed IPs.
  a.send(ip4("10.9.0.99", "10.9.0.1"));
  net.pump();
  EXPECT_EQ(b.io->tunWritten.size(), 2u);
  EXPECT_EQ(b.dev->drops().badSource, 1u);
  // IPv6 from A's allowed address gets in; one from elsewhere does not.
  a.send(ip6("fd00::2", "fd00::1"));
  a.send(ip6("fd00::3", "fd00::1"));
  net.pump();
  EXPECT_EQ(b.io->tunWritten.size(), 3u);
  EXPECT_EQ(b.dev->drops().badSource, 2u);
}

TEST_F(pair, MalformedDatagramsAreDroppedWithoutHarm) {
  handshake();
  auto before = b.io->tunWritten.size();
  std::vector<std::vector<uint8_t>> junk = {
      {}, {4}, {4, 0, 0}, {1, 0, 0, 0}, {4, 0, 0, 1, 0, 0, 0, 0}, std::vector<uint8_t>(31, 4),
      std::vector<uint8_t>(147, 0), std::vector<uint8_t>(149, 0), std::vector<uint8_t>(92, 0),
      std::vector<uint8_t>(64, 0), std::vector<uint8_t>(2000, 0xff),
  };
  junk[6][0] = 1;
  junk[7][0] = 1;
  junk[8][0] = 2;
  junk[9][0] = 3;
  // Right sizes and types, garbage inside.
  for (auto [type, size] : {std::pair{1, kInitiationSize}, {2, kResponseSize}, {3, kCookieReplySize}, {4, size_t(100)}}) {
    std::vector<uint8_t> g(size);
    for (size_t i = 0; i < size; ++i) g[i] = uint8_t(i * 37 + type);
    g[0] = uint8_t(type);
    g[1] = g[2] = g[3] = 0;
    junk.push_back(g);
  }
  // A real data packet of B's session cut short or carrying a non-IP payload.
  auto data = net.log[sent(a, kData).back()].bytes;
  junk.push_back(std::vector<uint8_t>(data.begin(), data.begin() + 31));
  for (auto& j : junk) net.wire.push_back(datagram{b.io->self, a.io->self, j});
  net.pump();
  EXPECT_EQ(b.io->tunWritten.size(), before);
  EXPECT_GE(b.dev->drops().malformed, 8u);
  // The session still works.
  a.send(ip4("10.9.0.2", "10.9.0.1"));
  net.pump();
  EXPECT_EQ(b.io->tunWritten.size(), before + 1);
}

TEST_F(pair, RetriesEveryFiveSecondsWithJitterAndGivesUpAfterNinety) {
  net.filter = [&](datagram& g) { return !(g.to == b.io->self); };  // B is unreachable
  a.send(ip4("10.9.0.2", "10.9.0.1"));
  int64_t start = clk.t;
  std::vector<int64_t> times;
  size_t seen = 0;
  for (int64_t end = clk.t + 130 * kSecond; clk.t < end;) {
    net.pump();
    while (seen < net.log.size()) {
      if (net.log[seen].bytes[0] == kInitiation) times.push_back(clk.t - start);
      ++seen;
    }
    clk.t += kSecond / 100;
    a.dev->tick();
  }
  ASSERT_GE(times.size(), 17u);
  EXPECT_EQ(times[0], 0);
  for (size_t i = 1; i < times.size(); ++i) {
    int64_t gap = times[i] - times[i - 1];
    EXPECT_GE(gap, kRekeyTimeout) << i;
    EXPECT_LE(gap, kRekeyTimeout + kJitterMax + kSecond / 50) << i;
  }
  // Not all retries land on the same offset: the jitter is random.
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
  EXPECT_GT(std::set<int64_t>(gaps.begin(), gaps.end()).size(), 3u);
  EXPECT_LE(times.back(), kRekeyAttemptTime + kSecond / 10);
  EXPECT_GE(times.back(), kRekeyAttemptTime - kRekeyTimeout - kJitterMax);
  // Having given up, the staged packet is gone: a later handshake sends nothing old.
  net.filter = nullptr;
  a.send(ip4("10.9.0.2", "10.9.0.1", 5));
  net.pump();
  ASSERT_EQ(b.io->tunWritten.size(), 1u);
  EXPECT_EQ(b.io->tunWritten[0].size(), 25u);
}

TEST_F(pair, RekeysAfterTwoMinutesAndNeverSendsOnAKeyPastThree) {
  handshake();
  size_t mark = net.log.size();
  run(kRekeyAfterTime - kSecond);
  a.send(ip4("10.9.0.2", "10.9.0.1"));
  net.pump();
  EXPECT_EQ(count(a, kInitiation, mark), 0u);
  run(2 * kSecond);
  a.send(ip4("10.9.0.2", "10.9.0.1"));
  net.pump();
  // Past 120 s the initiator starts a new handshake while still sending.
  EXPECT_EQ(count(a, kInitiation, mark), 1u);
  EXPECT_EQ(b.io->tunWritten.size(), 3u);

  // The responder never rekeys on time; but past 180 s its session is dead:
  // cut A off, and B stages instead of sending on the old key.
  net.filter = [&](datagram& g) { return !(g.from == a.io->self); };
  run(kRejectAfterTime + kSecond);
  mark = net.log.size();
  b.send(ip4("10.9.0.1", "10.9.0.2"));
  net.pump();
  EXPECT_EQ(count(b, kData, mark), 0u);
  EXPECT_EQ(count(b, kInitiation, mark), 1u);
}

TEST_F(pair, InitiatorRekeysWhenReceivingOnAnOldSession) {
  handshake();
  // Only B talks: A never sends data, so only the receive rule can rekey.
  size_t mark = net.log.size();
  for (int i = 0; i < 17; ++i) {
    run(10 * kSecond);
    b.send(ip4("10.9.0.1", "10.9.0.2"));
    net.pump();
  }
  // 170 s: past 180 - 10 - 5 the initiator A rekeys.
  EXPECT_EQ(count(a, kInitiation, mark), 1u);
}

TEST_F(pair, KeepalivesFollowDataAndThePersistentInterval) {
  handshake();
  // B got data and sends nothing back: a keepalive after 10 s, not before.
  size_t mark = net.log.size();
  run(kKeepaliveTimeout - kSecond / 2);
  EXPECT_FALSE(keepaliveSent(b, mark));
  run(kSecond);
  EXPECT_TRUE(keepaliveSent(b, mark));
  // Idle: nothing more.
  mark = net.log.size();
  run(60 * kSecond);
  EXPECT_EQ(net.log.size(), mark);

  // A persistent keepalive of 7 s: every 7 s of silence, from A.
  ASSERT_FALSE(a.dev->set("public_key=" + keyHexOf(b.pub.data()) + "\npersistent_keepalive_interval=7\n"));
  net.pump();
  // Turning it on sends one at once.
  EXPECT_TRUE(keepaliveSent(a, mark));
  mark = net.log.size();
  run(30 * kSecond);
  EXPECT_EQ(count(a, kData, mark), 4u);  // at 7, 14, 21, 28 s
  ASSERT_FALSE(a.dev->set("public_key=" + keyHexOf(b.pub.data()) + "\npersistent_keepalive_interval=0\n"));
  mark = net.log.size();
  run(30 * kSecond);
  EXPECT_EQ(count(a, kData, mark), 0u);
}

TEST_F(pair, UnansweredDataStartsANewHandshake) {
  handshake();
  net.filter = [&](datagram& g) { return !(g.from == b.io->self); };  // B's replies are lost
  size_t mark = net.log.size();
  a.send(ip4("10.9.0.2", "10.9.0.1"));
  net.pump();
  run(kKeepaliveTimeout + kRekeyTimeout - kSecond);
  EXPECT_EQ(count(a, kInitiation, mark), 0u);
  run(kSecond + kJitterMax + kSecond / 10);
  EXPECT_EQ(count(a, kInitiation, mark), 1u);
}

TEST_F(pair, KeysAreZeroedAfterThreeRejectTimes) {
  handshake();
  auto old = net.log[sent(a, kData).back()];
  run(3 * kRejectAfterTime - 2 * kSecond);
  // Still known (though too old to use).
  net.wire.push_back(old);
  net.pump();
  EXPECT_EQ(b.dev->drops().unknownIndex, 0u);
  run(3 * kSecond);
  net.wire.push_back(old);
  net.pump();
  EXPECT_EQ(b.dev->drops().unknownIndex, 1u);
  // A starts over with a fresh handshake.
  size_t mark = net.log.size();
  a.send(ip4("10.9.0.2", "10.9.0.1"));
  net.pump();
  EXPECT_EQ(count(a, kInitiation, mark), 1u);
  EXPECT_EQ(b.io->tunWritten.size(), 2u);
}

TEST_F(pair, ThePeersEndpointRoams) {
  handshake();
  endpoint moved{*parseIP("10.77.0.5"), 4444};
  behindNat(moved);
  a.send(ip4("10.9.0.2", "10.9.0.1"));
  net.pump();
  EXPECT_EQ(b.getValue("endpoint"), "10.77.0.5:4444");
  size_t mark = net.log.size();
  b.send(ip4("10.9.0.1", "10.9.0.2"));
  net.pump();
  ASSERT_EQ(count(b, kData, mark), 1u);
  EXPECT_EQ(net.log[sent(b, kData, mark)[0]].to, moved);
  EXPECT_EQ(a.io->tunWritten.size(), 1u);
  // A forged packet from elsewhere moves nothing.
  net.filter = nullptr;
  auto forged = net.log[sent(a, kData).back()];
  forged.from = endpoint{*parseIP("10.66.0.1"), 1};
  forged.bytes[20] ^= 1;
  net.wire.push_back(forged);
  net.pump();
  EXPECT_EQ(b.getValue("endpoint"), "10.77.0.5:4444");
}

// The uplink changed under A: a handshake goes out at once, well inside the
// five seconds that would otherwise hold it back, and B follows the new source.
TEST_F(pair, RoamingHandshakesAtOnceThroughTheNewPath) {
  size_t mark = net.log.size();
  b.dev->roam();  // B knows no endpoint for A yet: nothing to send
  a.dev->roam();  // A has no session yet: the handshake it starts is the first
  net.pump();
  EXPECT_EQ(count(b, kInitiation, mark), 0u);
  ASSERT_EQ(count(a, kInitiation, mark), 1u);
  handshake();
  std::string firstHs = a.getValue("last_handshake_time_sec") + "." + a.getValue("last_handshake_time_nsec");
  uint64_t rx = std::stoull(a.getValue("rx_bytes")), tx = std::stoull(a.getValue("tx_bytes"));

  run(kSecond);
  endpoint moved{*parseIP("10.77.0.5"), 4444};
  behindNat(moved);
  mark = net.log.size();
  a.dev->roam();
  net.pump();
  EXPECT_EQ(count(a, kInitiation, mark), 1u);
  ASSERT_EQ(count(b, kResponse, mark), 1u);
  EXPECT_EQ(net.log[sent(b, kResponse, mark)[0]].to, moved);
  EXPECT_EQ(b.getValue("endpoint"), "10.77.0.5:4444");
  EXPECT_NE(a.getValue("last_handshake_time_sec") + "." + a.getValue("last_handshake_time_nsec"), firstHs);
  // The counters go on; the new session carries data both ways.
  EXPECT_GT(std::stoull(a.getValue("rx_bytes")), rx);
  EXPECT_GT(std::stoull(a.getValue("tx_bytes")), tx);
  size_t got = b.io->tunWritten.size();
  a.send(ip4("10.9.0.2", "10.9.0.1"));
  b.send(ip4("10.9.0.1", "10.9.0.2"));
  net.pump();
  EXPECT_EQ(b.io->tunWritten.size(), got + 1);
  EXPECT_EQ(a.io->tunWritten.size(), 1u);

  a.dev->close();
  a.dev->roam();  // a closed device ignores it
}

TEST_F(pair, UnderLoadInitiationsNeedACookie) {
  // Flood B with copies of a real initiation of A's, as from a spoofer.
  a.send(ip4("10.9.0.2", "10.9.0.1"));
  a.dev->runHandshakes();
  ASSERT_EQ(net.wire.size(), 1u);
  datagram init = net.wire.front();
  net.wire.clear();
  endpoint spoof{*parseIP("10.66.0.9"), 9};
  auto flood = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) {
      slot s(init.bytes);
      packet p{s.data(), uint32_t(init.bytes.size()), spoof};
      b.dev->handleUdp(std::span<packet>(&p, 1));
    }
  };
  flood(kHandshakeQueue + 50);
  // The queue is bounded; what fits is answered with cookies, not handshakes.
  EXPECT_EQ(b.dev->drops().queueFull, 50u);
  b.dev->runHandshakes();
  EXPECT_EQ(count(b, kResponse), 0u);
  EXPECT_EQ(b.dev->drops().cookiesSent, kHandshakeQueue);
  net.wire.clear();

  // A's next initiation meets B under load: a cookie reply comes back.
  auto retryOfA = [&] {
    size_t mark = net.log.size();
    while (count(a, kInitiation, mark) == 0) {
      clk.t += kSecond / 100;
      a.dev->tick();
      a.dev->runHandshakes();
    }
  };
  retryOfA();
  flood(kHandshakeQueue / 8);
  size_t mark = net.log.size();
  net.pump();
  auto cookiesToA = [&](size_t from) {
    size_t n = 0;
    for (auto i : sent(b, kCookieReply, from)) n += net.log[i].to == a.io->self;
    return n;
  };
  EXPECT_EQ(cookiesToA(mark), 1u);
  EXPECT_EQ(count(b, kResponse, mark), 0u);
  // The retry after it carries MAC2 and gets through while B stays under load.
  retryOfA();
  flood(kHandshakeQueue / 8);
  mark = net.log.size();
  uint64_t cookies = b.dev->drops().cookiesSent;
  net.pump();
  EXPECT_EQ(b.dev->drops().cookiesSent, cookies + kHandshakeQueue / 8);  // the spoofer's
  EXPECT_EQ(cookiesToA(mark), 0u);
  EXPECT_EQ(count(b, kResponse, mark), 1u);
  EXPECT_EQ(b.io->tunWritten.size(), 1u);
}

TEST_F(pair, ARejectedSetChangesNothing) {
  handshake();
  auto before = a.dev->get();
  ASSERT_TRUE(before);
  for (const char* bad : {
           "replace_peers=true\npublic_key=zz\n",
           "replace_peers=true\nlisten_port=70000\n",
           "public_key=%B\nreplace_allowed_ips=true\nallowed_ip=10.0.0.0/33\n",
           "public_key=%B\nremove=true\npublic_key=%B\nendpoint=nowhere\n",
           "private_key=%A\nfwmark=x\n",
           "bogus=1\n",
           "public_key=%B\nlisten_port=1\n",
           "replace_peers=true\n\npublic_key=%B\n",
       }) {
    std::string text = bad;
    for (auto [tok, k] : {std::pair{"%B", &b.pub}, {"%A", &a.pub}})
      for (size_t at; (at = text.find(tok)) != std::string::npos;) text.replace(at, 2, keyHexOf(k->data()));
    Error e = a.dev->set(text);
    EXPECT_TRUE(e) << text;
    EXPECT_NE(e.msg.find("errno -"), std::string::npos) << e.msg;
    EXPECT_EQ(a.dev->get(), before) << text;
  }
  // A port that cannot be bound is refused the same way, with the protocol's errno.
  a.io->portFails = true;
  auto r = a.dev->ipc("set=1\nlisten_port=4000\nreplace_peers=true\n\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "errno=-98\n\n");
  EXPECT_EQ(a.dev->get(), before);
  // The session is untouched.
  a.send(ip4("10.9.0.2", "10.9.0.1"));
  net.pump();
  EXPECT_EQ(b.io->tunWritten.size(), 2u);
}

TEST_F(pair, RemovingAPeerOrItsAllowedIPsStopsItsTraffic) {
  handshake();
  ASSERT_FALSE(b.dev->set("public_key=" + keyHexOf(a.pub.data()) + "\nreplace_allowed_ips=true\nallowed_ip=fd00::2/128\n"));
  a.send(ip4("10.9.0.2", "10.9.0.1"));
  a.send(ip6("fd00::2", "fd00::1"));
  net.pump();
  ASSERT_EQ(b.io->tunWritten.size(), 2u);
  EXPECT_EQ(b.io->tunWritten[1][0] >> 4, 6);
  size_t mark = net.log.size();
  b.send(ip4("10.9.0.1", "10.9.0.2"));  // no route to A for IPv4 now
  EXPECT_EQ(net.log.size(), mark);
  EXPECT_EQ(b.dev->drops().noRoute, 1u);
  ASSERT_FALSE(b.dev->set("public_key=" + keyHexOf(a.pub.data()) + "\nremove=true\n"));
  EXPECT_EQ(b.getValue("public_key"), "");
  a.send(ip6("fd00::2", "fd00::1"));
  net.pump();
  EXPECT_EQ(b.io->tunWritten.size(), 2u);
  EXPECT_GE(b.dev->drops().unknownIndex, 1u);
}

TEST(WgDevice, OneServerKeepsSeveralPeersApart) {
  manualClock clk;
  memNet net;
  node srv(net, clk, "10.200.0.1", 51820);
  std::vector<std::unique_ptr<node>> clients;
  std::string cfg = "private_key=" + keyHexOf(srv.priv.data()) + "\nlisten_port=51820\n";
  for (int i = 0; i < 3; ++i) {
    std::string ip = "10.200.1." + std::to_string(i + 1);
    clients.push_back(std::make_unique<node>(net, clk, ip.c_str(), uint16_t(40000 + i)));
    auto& c = *clients.back();
    cfg += "public_key=" + keyHexOf(c.pub.data()) + "\nallowed_ip=10.9.0." + std::to_string(i + 2) + "/32\n";
    ASSERT_FALSE(c.dev->set("private_key=" + keyHexOf(c.priv.data()) + "\npublic_key=" + keyHexOf(srv.pub.data()) +
                            "\nendpoint=10.200.0.1:51820\nallowed_ip=10.9.0.0/24\n"));
    ASSERT_FALSE(c.dev->up());
  }
  ASSERT_FALSE(srv.dev->set(cfg));
  ASSERT_FALSE(srv.dev->up());
  for (int i = 0; i < 3; ++i) {
    std::string me = "10.9.0." + std::to_string(i + 2);
    clients[size_t(i)]->send(ip4(me.c_str(), "10.9.0.1"));
  }
  net.pump();
  ASSERT_EQ(srv.io->tunWritten.size(), 3u);
  // The server routes each reply to its own client only.
  for (int i = 0; i < 3; ++i) {
    std::string them = "10.9.0." + std::to_string(i + 2);
    srv.send(ip4("10.9.0.1", them.c_str(), size_t(10 + i)));
  }
  net.pump();
  for (int i = 0; i < 3; ++i) {
    auto& w = clients[size_t(i)]->io->tunWritten;
    ASSERT_EQ(w.size(), 1u) << i;
    EXPECT_EQ(w[0].size(), size_t(30 + i));
  }
  // A client cannot speak for another's address.
  clients[0]->send(ip4("10.9.0.3", "10.9.0.1"));
  net.pump();
  EXPECT_EQ(srv.io->tunWritten.size(), 3u);
}

TEST(WgDevice, ClosingFreesEverythingAndRefusesLaterCalls) {
  manualClock clk;
  memNet net;
  node n(net, clk, "10.200.0.1", 1);
  ASSERT_FALSE(n.dev->set("private_key=" + keyHexOf(n.priv.data()) + "\n"));
  ASSERT_FALSE(n.dev->up());
  n.dev->close();
  n.dev->close();
  EXPECT_FALSE(n.dev->get());
  EXPECT_TRUE(n.dev->set("listen_port=1\n"));
  EXPECT_TRUE(n.dev->up());
  EXPECT_FALSE(n.dev->canBind());
}

TEST(WgDevice, WithItsOwnThreadsItCarriesEverythingInOrderAndStopsAtOnce) {
  // Real threads and the real clock, over blocking queues in memory.
  auto hosts = std::make_shared<inboxes>();
  auto make = [&](const char* ip, uint16_t port, chanIO*& io) {
    auto m = std::make_unique<chanIO>();
    io = m.get();
    io->self = endpoint{*parseIP(ip), port};
    io->hosts = hosts;
    (*hosts)[io->self.text()] = io->udpIn;
    deviceOptions o;
    o.log = [](const std::string&) {};
    return std::make_unique<device>(std::move(m), systemClock(), o);
  };
  chanIO *ioA, *ioB;
  auto a = make("10.200.0.1", 1000, ioA), b = make("10.200.0.2", 2000, ioB);
  secret32 ka, kb;
  newPrivate(ka.data());
  newPrivate(kb.data());
  key pa, pb;
  x25519Base(pa.data(), ka.data());
  x25519Base(pb.data(), kb.data());
  ASSERT_FALSE(a->set("private_key=" + keyHexOf(ka.data()) + "\npublic_key=" + keyHexOf(pb.data()) +
                      "\nendpoint=10.200.0.2:2000\nallowed_ip=0.0.0.0/0\n"));
  ASSERT_FALSE(b->set("private_key=" + keyHexOf(kb.data()) + "\nlisten_port=2000\npublic_key=" + keyHexOf(pa.data()) +
                      "\nallowed_ip=10.9.0.2/32\n"));
  ASSERT_FALSE(a->up());
  ASSERT_FALSE(b->up());
  // 500 packets, numbered; the first ones wait for the handshake (at most
  // 128 are kept meanwhile), the rest follow it.
  auto numbered = [](int i) {
    auto p = ip4("10.9.0.2", "10.9.0.1", 40);
    p[20] = uint8_t(i >> 8), p[21] = uint8_t(i);
    return p;
  };
  auto tunA = ioA->tunIn;
  tunA->push(datagram{{}, {}, numbered(0)});
  for (int i = 0; i < 2000 && ioB->written() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(ioB->written(), 1u);
  for (int i = 1; i < 500; ++i) tunA->push(datagram{{}, {}, numbered(i)});
  for (int i = 0; i < 2000 && ioB->written() < 500; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(ioB->written(), 500u);
  {
    std::lock_guard l(ioB->outMu);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(ioB->tunWritten[size_t(i)], numbered(i)) << i;
  }
  // Stopping while packets keep coming: close returns (freeing the I/O), and
  // again later.
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    for (int i = 0; feeding; ++i) tunA->push(datagram{{}, {}, numbered(i & 0xfff)});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  a->close();
  b->close();
  feeding = false;
  feeder.join();
  a->close();
  EXPECT_FALSE(a->get());
}

// The adapter goes under a running device (switched off, removed): its reads
// end and the device says so, in the I/O's words or, when the I/O has none,
// its own. A close ends the reads too, and loses nothing.
TEST(WgDevice, AnAdapterThatGoesIsReportedLost) {
  struct Case {
    const char* why;  // nullptr: the device is closed instead
    const char* want;
  } cases[] = {
      {"the Tarn adapter was removed", "the Tarn adapter was removed"},
      {"", "the adapter stopped working"},
      {nullptr, ""},
  };
  for (auto& c : cases) {
    auto m = std::make_unique<chanIO>();
    chanIO* io = m.get();
    io->hosts = std::make_shared<inboxes>();
    deviceOptions o;
    o.log = [](const std::string&) {};
    device d(std::move(m), systemClock(), o);
    ASSERT_FALSE(d.up());
    EXPECT_EQ(d.lost(), "");
    if (c.why) {
      io->loseAdapter(c.why);
      for (int i = 0; i < 1000 && d.lost().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      d.close();
    }
    EXPECT_EQ(d.lost(), c.want) << (c.why ? c.why : "closed");
    d.close();
  }
}

// A reader that throws ends its own thread, not the process, and the device
// then reports itself lost, so the tunnel winds down.
TEST(WgDeviceThreads, ThrowingReaderLeavesTheDeviceLost) {
  struct throwingIO : memIO {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    size_t readTun(std::span<packet>) override {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return closed; });
      return 0;
    }
    size_t recvUdp(std::span<packet>) override { throw std::length_error("vector"); }
    void close() override {
      {
        std::lock_guard l(mu);
        closed = true;
      }
      cv.notify_all();
    }
  };
  manualClock clk;
  device d(std::make_unique<throwingIO>(), clk, {.threads = true, .log = [](const std::string&) {}});
  ASSERT_FALSE(d.up());
  for (int i = 0; i < 500 && d.lost().empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(d.lost(), "the tunnel device stopped on an unexpected error");
  d.close();
}

}  // namespace
}  // namespace heron::wg
