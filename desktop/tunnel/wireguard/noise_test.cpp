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

}  // namespace
}  // namespace heron::wg
