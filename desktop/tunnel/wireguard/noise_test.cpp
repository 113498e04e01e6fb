#include "tunnel/wireguard/noise.h"

#include <gtest/gtest.h>

#include "tunnel/wireguard/testutil.h"

namespace heron::wg {
namespace {

using namespace test;

struct party {
  identity id;
  peerKeys other;
};

void pairUp(party& i, party& r, const secret32& psk) {
  secret32 a, b;
  newPrivate(a.data());
  newPrivate(b.data());
  i.id.set(a);
  r.id.set(b);
  i.other.set(i.id, r.id.pub, psk);
  r.other.set(r.id, i.id.pub, psk);
}

TEST(WgNoise, AHandshakeGivesBothSidesTheSameKeysAndRefusesTampering) {
  for (bool withPsk : {false, true}) {
    party I, R;
    secret32 psk;
    if (withPsk) randomBytes(psk.data(), 32);
    pairUp(I, R, psk);
    EXPECT_EQ(I.other.ss, R.other.ss);
    secret32 e1, e2;
    newPrivate(e1.data());
    newPrivate(e2.data());
    uint8_t ts[12];
    tai64n(ts, int64_t(1'700'000'000) * 1'000'000'000 + 5);
    handshakeState hi, hr;
    uint8_t init[kInitiationSize], resp[kResponseSize];
    ASSERT_TRUE(createInitiation(init, hi, I.id, I.other, 0x11223344, e1.data(), ts));
    addMacs(init, kInitiationSize, I.other.mac1Key, nullptr, nullptr);
    EXPECT_TRUE(mac1Valid(init, kInitiationSize, R.id.mac1Key));
    EXPECT_EQ(hex(init, 8), "0100000044332211");

    auto find = [&](const key& k) -> const peerKeys* { return k == R.other.pub ? &R.other : nullptr; };
    // Every byte from the ephemeral key to the timestamp is authenticated.
    for (size_t at = 8; at < 116; at += 7) {
      uint8_t bad[kInitiationSize];
      std::memcpy(bad, init, sizeof bad);
      bad[at] ^= 0x20;
      handshakeState h;
      initiationSeen s;
      EXPECT_FALSE(consumeInitiation(bad, h, s, R.id, find)) << at;
    }
    initiationSeen seen;
    ASSERT_TRUE(consumeInitiation(init, hr, seen, R.id, find));
    EXPECT_EQ(seen.peerPub, I.id.pub);
    EXPECT_EQ(std::memcmp(seen.timestamp, ts, 12), 0);
    EXPECT_EQ(hr.remoteIndex, 0x11223344u);
    // An unknown initiator is refused.
    handshakeState h0;
    initiationSeen s0;
    EXPECT_FALSE(consumeInitiation(init, h0, s0, R.id, [](const key&) -> const peerKeys* { return nullptr; }));

    ASSERT_TRUE(createResponse(resp, hr, R.other, 0x55667788, e2.data()));
    EXPECT_EQ(hex(resp, 12), "020000008877665544332211");
    for (size_t at = 12; at < 60; at += 5) {
      uint8_t bad[kResponseSize];
      std::memcpy(bad, resp, sizeof bad);
      bad[at] ^= 1;
      handshakeState h = hi;
      EXPECT_FALSE(consumeResponse(bad, h, I.id, I.other)) << at;
    }
    // A response for another handshake (receiver index) is refused.
    uint8_t other[kResponseSize];
    std::memcpy(other, resp, sizeof other);
    other[8] ^= 1;
    handshakeState h = hi;
    EXPECT_FALSE(consumeResponse(other, h, I.id, I.other));
    ASSERT_TRUE(consumeResponse(resp, hi, I.id, I.other));
    EXPECT_EQ(hi.remoteIndex, 0x55667788u);

    secret32 is, ir, rs, rr;
    deriveKeys(hi, true, is, ir);
    deriveKeys(hr, false, rs, rr);
    EXPECT_EQ(is, rr);
    EXPECT_EQ(ir, rs);
    EXPECT_FALSE(is == ir);
    EXPECT_TRUE(hi.ck.isZero());
    EXPECT_TRUE(hr.ephPriv.isZero());
  }
}

TEST(WgNoise, PresharedKeysMustMatch) {
  party I, R;
  secret32 p1, p2;
  p1.b[0] = 1;
  p2.b[0] = 2;
  pairUp(I, R, p1);
  R.other.set(R.id, I.id.pub, p2);
  secret32 e1, e2;
  newPrivate(e1.data());
  newPrivate(e2.data());
  uint8_t ts[12] = {}, init[kInitiationSize], resp[kResponseSize];
  handshakeState hi, hr;
  initiationSeen seen;
  ASSERT_TRUE(createInitiation(init, hi, I.id, I.other, 1, e1.data(), ts));
  ASSERT_TRUE(consumeInitiation(init, hr, seen, R.id, [&](const key&) { return &R.other; }));
  ASSERT_TRUE(createResponse(resp, hr, R.other, 2, e2.data()));
  EXPECT_FALSE(consumeResponse(resp, hi, I.id, I.other));
}

TEST(WgNoise, Tai64nCountsFromTheTaiEpochAndGrowsWithTime) {
  uint8_t a[12], b[12], c[12];
  tai64n(a, 0);
  EXPECT_EQ(hex(a, 12), "400000000000000a00000000");
  tai64n(b, int64_t(1'700'000'000) * 1'000'000'000 + 999'999'999);
  EXPECT_EQ(hex(b, 8), "400000006553f10a");
  // Nanoseconds are rounded down to 2^24 ns steps.
  EXPECT_EQ(hex(b + 8, 4), "3b000000");
  tai64n(c, int64_t(1'700'000'001) * 1'000'000'000);
  EXPECT_LT(std::memcmp(b, c, 12), 0);
}

TEST(WgNoise, CookieRepliesOpenOnlyWithTheMac1TheyAnswer) {
  party I, R;
  pairUp(I, R, {});
  uint8_t msg[kInitiationSize] = {1, 0, 0, 0, 9, 9, 9, 9};
  uint8_t mac1[16];
  addMacs(msg, sizeof msg, I.other.mac1Key, nullptr, mac1);
  cookieJar jar;
  const uint8_t src[6] = {10, 0, 0, 1, 0x1f, 0x90};
  const uint8_t other[6] = {10, 0, 0, 2, 0x1f, 0x90};
  int64_t now = 5'000'000'000;
  uint8_t reply[kCookieReplySize];
  jar.makeReply(reply, msg, sizeof msg, R.id.cookieKey, now, src, sizeof src);
  EXPECT_EQ(hex(reply, 8), "0300000009090909");
  uint8_t cookie[16];
  uint8_t wrongMac[16] = {};
  EXPECT_FALSE(openCookieReply(reply, I.other.cookieKey, wrongMac, cookie));
  ASSERT_TRUE(openCookieReply(reply, I.other.cookieKey, mac1, cookie));
  // With the cookie as MAC2 key, the jar accepts the message from that source
  // only, and only while its secret is young.
  addMacs(msg, sizeof msg, I.other.mac1Key, cookie, nullptr);
  EXPECT_TRUE(jar.mac2Ok(msg, sizeof msg, now, src, sizeof src));
  EXPECT_FALSE(jar.mac2Ok(msg, sizeof msg, now, other, sizeof other));
  EXPECT_FALSE(jar.mac2Ok(msg, sizeof msg, now + 121'000'000'000, src, sizeof src));
}

TEST(WgNoise, InteroperatesWithWireguardGoKnownAnswers) {
  // Captured from Debian's wireguard-go in a network namespace, with fixed
  // static keys on both sides: its initiation to us; our initiation (fixed
  // ephemeral key, timestamp and index) and its response; then its answer
  // to a ping sent over the session, an ICMP echo reply.
  auto ourPriv = unhex("606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f");
  auto goPub = unhex("d89e3bad79437dbed9f843418304f460ff05c7fe81fe4a9577a804cb9367ff66");
  auto goInit = unhex(
      "010000000efe3a6dbe79de8e5032eaad4c15cf418a61f6fb673bf665e9fb885f4e61d4f19c5b0a77869cbed89f4e3d27"
      "7ab4058cd8742798d3dd4de26378055de038564c25b8ac6d1d53b2ee39ca19316f5024f373b49d16df30f575dc80e444"
      "832d14d0fc71b9226256b5951e2e7f318dc579294376cd0bcdf15a486dd7503b9af6b76a000000000000000000000000"
      "00000000");
  auto ourInit = unhex(
      "010000000403020179a631eede1bf9c98f12032cdeadd0e7a079398fc786b88cc846ec89af85a51a3e0f37fa2ba3e32d"
      "e39c0f51b06db9132e2d912d12bed1a1ea9986dbcf5449daf625a5f032b3149abdd0f20f8e8a72be19e0dff952830e94"
      "80a4e0c7bcce2ba8e5d40f0ffafa46fde75a7737eaeedfa805d30e9b54d689f6e5d0d0d8000000000000000000000000"
      "00000000");
  auto goResp = unhex(
      "020000007dad3208040302013e943222f0de33fc0a9c8a456a0b7d10ab216ab345187683b37631d9b950de3315bc7519"
      "7283b7f3eef0537f7e0e7562d0d5fbd4b75072c1d74f45243c948d8200000000000000000000000000000000");
  auto goReply = unhex(
      "040000000403020101000000000000000e8b04183b8d982d96d75dae1bed9bb75bcc4421b7032d79d52de74cef56a9ac"
      "1f5a1f695e4de9b6708ebe85eac79acaf474ae10c63b6f0e24a7d44b052854e6");
  secret32 priv;
  std::copy(ourPriv.begin(), ourPriv.end(), priv.b.begin());
  identity id;
  id.set(priv);
  EXPECT_EQ(hex(id.pub), "675dd574ed7789310b3d2e7681f3790b466c773b1521fecf36577958371ea52f");
  key theirs;
  std::copy(goPub.begin(), goPub.end(), theirs.begin());
  peerKeys go;
  go.set(id, theirs, {});

  // Theirs, taken by us.
  EXPECT_TRUE(mac1Valid(goInit.data(), kInitiationSize, id.mac1Key));
  handshakeState hr;
  initiationSeen seen;
  ASSERT_TRUE(consumeInitiation(goInit.data(), hr, seen, id, [&](const key& k) { return k == theirs ? &go : nullptr; }));
  EXPECT_EQ(seen.peerPub, theirs);

  // Ours, byte for byte, and their answer to it.
  secret32 eph;
  for (int i = 0; i < 32; ++i) eph.b[size_t(i)] = uint8_t(0x40 + i);
  uint8_t ts[12], init[kInitiationSize];
  tai64n(ts, int64_t(1'700'000'000) * 1'000'000'000);
  handshakeState hi;
  ASSERT_TRUE(createInitiation(init, hi, id, go, 0x01020304, eph.data(), ts));
  addMacs(init, kInitiationSize, go.mac1Key, nullptr, nullptr);
  EXPECT_EQ(hex(init, kInitiationSize), hex(ourInit));
  EXPECT_TRUE(mac1Valid(goResp.data(), kResponseSize, id.mac1Key));
  ASSERT_TRUE(consumeResponse(goResp.data(), hi, id, go));
  secret32 send, recv;
  deriveKeys(hi, true, send, recv);
  aeadKey k(recv.data());
  EXPECT_EQ(le32(goReply.data() + 4), 0x01020304u);
  size_t n = goReply.size() - kMinDataSize;
  ASSERT_TRUE(k.open(le64(goReply.data() + 8), goReply.data() + 16, n, goReply.data() + 16 + n));
  // 44 bytes padded to 48: an echo reply from 10.99.0.1 carrying our payload.
  EXPECT_EQ(n, 48u);
  EXPECT_EQ(hex(goReply.data() + 16, 4), "4500002c");
  EXPECT_EQ(goReply[16 + 20], 0);
  EXPECT_EQ(std::string(goReply.begin() + 16 + 28, goReply.begin() + 16 + 44), "abcdefghijklmnop");
}

}  // namespace
}  // namespace heron::wg
