#include "tunnel/wireguard/noise.h"

#include <cstring>

namespace heron::wg {

namespace {

constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr char kLabelMac1[] = "mac1----";
constexpr char kLabelCookie[] = "cookie--";
constexpr int64_t kCookieRefreshNs = 120'000'000'000;

bytes text(const char* s) { return bytes(reinterpret_cast<const uint8_t*>(s), std::strlen(s)); }
bytes b32(const uint8_t* p) { return bytes(p, 32); }

// The chaining key and hash every handshake starts from.
struct initial {
  key ck{}, h{};
  initial() {
    hash(ck.data(), {text(kConstruction)});
    hash(h.data(), {bytes(ck), text(kIdentifier)});
  }
};
const initial& start() {
  static const initial s;
  return s;
}

void mixHash(key& h, bytes data) { hash(h.data(), {bytes(h), data}); }

// ck, k = KDF2(ck, input)
void mixKey(secret32& ck, secret32& k, bytes input) { kdf(ck.data(), k.data(), nullptr, ck.data(), input); }
void mixKey1(secret32& ck, bytes input) { kdf(ck.data(), nullptr, nullptr, ck.data(), input); }

void sealHs(uint8_t* out, const secret32& k, bytes plain, const key& h) {
  uint8_t n[12];
  counterNonce(n, 0);
  aeadSeal(out, k.data(), n, plain, h);
}
bool openHs(uint8_t* out, const secret32& k, bytes sealed, const key& h) {
  uint8_t n[12];
  counterNonce(n, 0);
  return aeadOpen(out, k.data(), n, sealed, h);
}

void labelled(key& out, const char* label, const key& pub) { hash(out.data(), {text(label), bytes(pub)}); }

}  // namespace

void identity::set(const secret32& p) {
  priv = p;
  valid = !p.isZero();
  if (!valid) {
    pub = {};
    mac1Key = {};
    cookieKey = {};
    return;
  }
  x25519Base(pub.data(), priv.data());
  labelled(mac1Key, kLabelMac1, pub);
  labelled(cookieKey, kLabelCookie, pub);
}

void peerKeys::set(const identity& id, const key& peerPub, const secret32& presharedKey) {
  pub = peerPub;
  psk = presharedKey;
  ss.clear();
  if (id.valid && !x25519(ss.data(), id.priv.data(), pub.data())) ss.clear();
  labelled(mac1Key, kLabelMac1, pub);
  labelled(cookieKey, kLabelCookie, pub);
}

void tai64n(uint8_t out[12], int64_t unixNs) {
  int64_t secs = unixNs / 1'000'000'000, nanos = unixNs % 1'000'000'000;
  if (nanos < 0) {
    secs -= 1;
    nanos += 1'000'000'000;
  }
  uint64_t label = 0x400000000000000aull + uint64_t(secs);
  uint32_t n = uint32_t(nanos) & ~uint32_t(0xffffff);
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = uint8_t(n >> (24 - 8 * i));
}

bool createInitiation(uint8_t out[kInitiationSize], handshakeState& hs, const identity& id, const peerKeys& peer,
                      uint32_t localIndex, const uint8_t eph[32], const uint8_t ts[12]) {
  if (!id.valid || peer.ss.isZero()) return false;
  handshakeState s;
  std::memcpy(s.ck.data(), start().ck.data(), 32);
  hash(s.h.data(), {bytes(start().h), bytes(peer.pub)});
  std::memset(out, 0, kInitiationSize);
  out[0] = kInitiation;
  putLe32(out + 4, localIndex);
  std::memcpy(s.ephPriv.data(), eph, 32);
  x25519Base(out + 8, eph);
  mixKey1(s.ck, b32(out + 8));
  mixHash(s.h, b32(out + 8));
  secret32 k, dh;
  if (!x25519(dh.data(), eph, peer.pub.data())) return false;
  mixKey(s.ck, k, dh.b);
  sealHs(out + 40, k, bytes(id.pub), s.h);
  mixHash(s.h, bytes(out + 40, 48));
  mixKey(s.ck, k, peer.ss.b);
  sealHs(out + 88, k, bytes(ts, 12), s.h);
  mixHash(s.h, bytes(out + 88, 28));
  s.localIndex = localIndex;
  hs = s;
  return true;
}

bool consumeInitiation(const uint8_t in[kInitiationSize], handshakeState& hs, initiationSeen& seen, const identity& id,
                       const std::function<const peerKeys*(const key&)>& find) {
  if (!id.valid || in[0] != kInitiation || in[1] || in[2] || in[3]) return false;
  handshakeState s;
  std::memcpy(s.ck.data(), start().ck.data(), 32);
  hash(s.h.data(), {bytes(start().h), bytes(id.pub)});
  std::memcpy(s.remoteEph.data(), in + 8, 32);
  mixKey1(s.ck, b32(in + 8));
  mixHash(s.h, b32(in + 8));
  secret32 k, dh;
  if (!x25519(dh.data(), id.priv.data(), in + 8)) return false;
  mixKey(s.ck, k, dh.b);
  key peerPub;
  if (!openHs(peerPub.data(), k, bytes(in + 40, 48), s.h)) return false;
  mixHash(s.h, bytes(in + 40, 48));
  const peerKeys* peer = find(peerPub);
  if (!peer || peer->ss.isZero()) return false;
  mixKey(s.ck, k, peer->ss.b);
  uint8_t ts[12];
  if (!openHs(ts, k, bytes(in + 88, 28), s.h)) return false;
  mixHash(s.h, bytes(in + 88, 28));
  s.remoteIndex = le32(in + 4);
  seen.peerPub = peerPub;
  std::memcpy(seen.timestamp, ts, 12);
  hs = s;
  return true;
}

bool createResponse(uint8_t out[kResponseSize], handshakeState& hs, const peerKeys& peer, uint32_t localIndex,
                    const uint8_t eph[32]) {
  handshakeState s = hs;
  std::memset(out, 0, kResponseSize);
  out[0] = kResponse;
  putLe32(out + 4, localIndex);
  putLe32(out + 8, s.remoteIndex);
  std::memcpy(s.ephPriv.data(), eph, 32);
  x25519Base(out + 12, eph);
  mixKey1(s.ck, b32(out + 12));
  mixHash(s.h, b32(out + 12));
  secret32 dh;
  if (!x25519(dh.data(), eph, s.remoteEph.data())) return false;
  mixKey1(s.ck, dh.b);
  if (!x25519(dh.data(), eph, peer.pub.data())) return false;
  mixKey1(s.ck, dh.b);
  secret32 tau, k;
  kdf(s.ck.data(), tau.data(), k.data(), s.ck.data(), peer.psk.b);
  mixHash(s.h, tau.b);
  sealHs(out + 44, k, {}, s.h);
  mixHash(s.h, bytes(out + 44, 16));
  s.localIndex = localIndex;
  hs = s;
  return true;
}

bool consumeResponse(const uint8_t in[kResponseSize], handshakeState& hs, const identity& id, const peerKeys& peer) {
  if (in[0] != kResponse || in[1] || in[2] || in[3] || le32(in + 8) != hs.localIndex) return false;
  handshakeState s = hs;
  mixKey1(s.ck, b32(in + 12));
  mixHash(s.h, b32(in + 12));
  secret32 dh;
  if (!x25519(dh.data(), s.ephPriv.data(), in + 12)) return false;
  mixKey1(s.ck, dh.b);
  if (!x25519(dh.data(), id.priv.data(), in + 12)) return false;
  mixKey1(s.ck, dh.b);
  secret32 tau, k;
  kdf(s.ck.data(), tau.data(), k.data(), s.ck.data(), peer.psk.b);
  mixHash(s.h, tau.b);
  uint8_t empty[1];
  if (!openHs(empty, k, bytes(in + 44, 16), s.h)) return false;
  mixHash(s.h, bytes(in + 44, 16));
  s.remoteIndex = le32(in + 4);
  hs = s;
  return true;
}

void deriveKeys(handshakeState& hs, bool initiator, secret32& send, secret32& recv) {
  secret32 a, b;
  kdf(a.data(), b.data(), nullptr, hs.ck.data(), {});
  send = initiator ? a : b;
  recv = initiator ? b : a;
  hs.ck.clear();
  hs.ephPriv.clear();
  wipe(hs.h.data(), 32);
}

void addMacs(uint8_t* msg, size_t n, const key& mac1Key, const uint8_t* cookie, uint8_t mac1Out[16]) {
  mac(msg + n - 32, mac1Key, {bytes(msg, n - 32)});
  if (mac1Out) std::memcpy(mac1Out, msg + n - 32, 16);
  if (cookie)
    mac(msg + n - 16, bytes(cookie, 16), {bytes(msg, n - 16)});
  else
    std::memset(msg + n - 16, 0, 16);
}

bool mac1Valid(const uint8_t* msg, size_t n, const key& mac1Key) {
  uint8_t m[16];
  mac(m, mac1Key, {bytes(msg, n - 32)});
  return equalCt(m, msg + n - 32, 16);
}

bool mac2Valid(const uint8_t* msg, size_t n, const uint8_t cookie[16]) {
  uint8_t m[16];
  mac(m, bytes(cookie, 16), {bytes(msg, n - 16)});
  return equalCt(m, msg + n - 16, 16);
}

void cookieJar::renew(int64_t now) {
  if (have_ && now - born_ < kCookieRefreshNs) return;
  randomBytes(secret_.data(), 32);
  born_ = now;
  have_ = true;
}

void cookieJar::makeCookie(uint8_t out[16], int64_t now, const uint8_t* src, size_t srcLen) {
  renew(now);
  mac(out, secret_.b, {bytes(src, srcLen)});
}

bool cookieJar::mac2Ok(const uint8_t* msg, size_t n, int64_t now, const uint8_t* src, size_t srcLen) {
  // A secret past its age makes every cookie stale; the next reply renews it.
  if (!have_ || now - born_ >= kCookieRefreshNs) return false;
  uint8_t c[16];
  mac(c, secret_.b, {bytes(src, srcLen)});
  return mac2Valid(msg, n, c);
}

void cookieJar::makeReply(uint8_t out[kCookieReplySize], const uint8_t* msg, size_t n, const key& cookieKey,
                          int64_t now, const uint8_t* src, size_t srcLen) {
  uint8_t c[16];
  makeCookie(c, now, src, srcLen);
  std::memset(out, 0, kCookieReplySize);
  out[0] = kCookieReply;
  std::memcpy(out + 4, msg + 4, 4);
  randomBytes(out + 8, 24);
  xseal(out + 32, cookieKey.data(), out + 8, bytes(c, 16), bytes(msg + n - 32, 16));
  wipe(c, 16);
}

bool openCookieReply(const uint8_t in[kCookieReplySize], const key& peerCookieKey, const uint8_t lastMac1[16],
                     uint8_t cookieOut[16]) {
  if (in[0] != kCookieReply || in[1] || in[2] || in[3]) return false;
  return xopen(cookieOut, peerCookieKey.data(), in + 8, bytes(in + 32, 32), bytes(lastMac1, 16));
}

}  // namespace heron::wg
