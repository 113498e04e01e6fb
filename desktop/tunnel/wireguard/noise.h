#pragma once
// The handshake of the protocol (Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s), its
// MACs and cookies, message by message. Pure functions of their inputs:
// ephemeral keys, timestamps and indices are passed in, so a test can replay
// a handshake byte for byte.
#include <cstdint>
#include <functional>
#include <optional>

#include "tunnel/wireguard/primitives.h"

namespace heron::wg {

enum msgType : uint8_t { kInitiation = 1, kResponse = 2, kCookieReply = 3, kData = 4 };
constexpr size_t kInitiationSize = 148, kResponseSize = 92, kCookieReplySize = 64;
constexpr size_t kDataHeader = 16, kTagSize = 16, kMinDataSize = kDataHeader + kTagSize;

// Little-endian helpers for the wire format.
inline uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }
inline void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void putLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Our static identity and what is derived from it.
struct identity {
  secret32 priv;
  key pub{};
  key mac1Key{};    // HASH("mac1----" || pub): checks MAC1 of messages to us
  key cookieKey{};  // HASH("cookie--" || pub): seals our cookie replies
  bool valid = false;
  void set(const secret32& p);
};

// What the handshake needs of a peer.
struct peerKeys {
  key pub{};
  secret32 psk;
  secret32 ss;      // DH(our static, their static); zero when not computable
  key mac1Key{};    // HASH("mac1----" || their pub): MAC1 of messages to them
  key cookieKey{};  // HASH("cookie--" || their pub): opens their cookie replies
  void set(const identity& id, const key& peerPub, const secret32& presharedKey);
};

// The state of one handshake between two messages.
struct handshakeState {
  secret32 ck;      // chaining key
  key h{};          // running hash
  secret32 ephPriv;
  key remoteEph{};
  uint32_t localIndex = 0, remoteIndex = 0;
};

// The TAI64N label of a Unix time in nanoseconds, with the nanoseconds
// rounded down to about 16 ms, so a timestamp tells little of our clock.
void tai64n(uint8_t out[12], int64_t unixNs);

// Initiator: writes the 148-byte initiation without its MACs; hs is ready
// for the response. eph is the ephemeral private key, ts the TAI64N label.
bool createInitiation(uint8_t out[kInitiationSize], handshakeState& hs, const identity& id, const peerKeys& peer,
                      uint32_t localIndex, const uint8_t eph[32], const uint8_t ts[12]);

// Responder, first half: opens the initiator's static key and its timestamp.
// find gives the peer for a static key, or nullptr to drop the message.
struct initiationSeen {
  key peerPub{};
  uint8_t timestamp[12]{};
};
bool consumeInitiation(const uint8_t in[kInitiationSize], handshakeState& hs, initiationSeen& seen, const identity& id,
                       const std::function<const peerKeys*(const key&)>& find);

// Responder, second half: writes the 92-byte response without its MACs.
bool createResponse(uint8_t out[kResponseSize], handshakeState& hs, const peerKeys& peer, uint32_t localIndex,
                    const uint8_t eph[32]);

// Initiator: takes the response to the initiation behind hs.
bool consumeResponse(const uint8_t in[kResponseSize], handshakeState& hs, const identity& id, const peerKeys& peer);

// Both sides, after the response: the transport keys, and hs wiped.
void deriveKeys(handshakeState& hs, bool initiator, secret32& send, secret32& recv);

// MAC1 and MAC2 of a handshake message of size n (the last 32 bytes).
// cookie may be null (MAC2 stays zero). mac1Out keeps MAC1 for a cookie reply.
void addMacs(uint8_t* msg, size_t n, const key& mac1Key, const uint8_t* cookie, uint8_t mac1Out[16]);
bool mac1Valid(const uint8_t* msg, size_t n, const key& mac1Key);
bool mac2Valid(const uint8_t* msg, size_t n, const uint8_t cookie[16]);

// Our cookie: MAC(secret, source address bytes), the secret renewed every
// two minutes.
class cookieJar {
 public:
  void makeCookie(uint8_t out[16], int64_t now, const uint8_t* srcBytes, size_t srcLen);
  bool mac2Ok(const uint8_t* msg, size_t n, int64_t now, const uint8_t* srcBytes, size_t srcLen);
  // The 64-byte cookie reply to msg (its sender index becomes our receiver).
  void makeReply(uint8_t out[kCookieReplySize], const uint8_t* msg, size_t n, const key& cookieKey, int64_t now,
                 const uint8_t* srcBytes, size_t srcLen);

 private:
  void renew(int64_t now);
  secret32 secret_;
  int64_t born_ = 0;
  bool have_ = false;
};

// The initiator's side: opens a cookie reply with the MAC1 we sent last.
bool openCookieReply(const uint8_t in[kCookieReplySize], const key& peerCookieKey, const uint8_t lastMac1[16],
                     uint8_t cookieOut[16]);

}  // namespace heron::wg
