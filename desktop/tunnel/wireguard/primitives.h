#pragma once
// The WireGuard primitives over libgcrypt: BLAKE2s, HMAC-BLAKE2s and the
// protocol's KDF, keyed BLAKE2s-128, X25519, ChaCha20-Poly1305 and
// XChaCha20-Poly1305 (HChaCha20 is ours; libgcrypt has none).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>

namespace heron::wg {

using bytes = std::span<const uint8_t>;
using key = std::array<uint8_t, 32>;

// Zeroes memory in a way the optimiser must keep.
void wipe(void* p, size_t n);

// Fixed-size secret bytes, zeroed when they go.
template <size_t N>
struct secret {
  std::array<uint8_t, N> b{};
  secret() = default;
  secret(const secret& o) : b(o.b) {}
  secret& operator=(const secret& o) {
    b = o.b;
    return *this;
  }
  ~secret() { wipe(b.data(), N); }
  uint8_t* data() { return b.data(); }
  const uint8_t* data() const { return b.data(); }
  static constexpr size_t size() { return N; }
  void clear() { wipe(b.data(), N); }
  bool isZero() const {
    uint8_t acc = 0;
    for (auto c : b) acc |= c;
    return acc == 0;
  }
  bool operator==(const secret& o) const { return equal(b.data(), o.b.data(), N); }
  static bool equal(const uint8_t* a, const uint8_t* c, size_t n) {
    uint8_t d = 0;
    for (size_t i = 0; i < n; ++i) d |= a[i] ^ c[i];
    return d == 0;
  }
};
using secret32 = secret<32>;

// Constant-time comparison.
bool equalCt(const uint8_t* a, const uint8_t* b, size_t n);

// BLAKE2s with a digest of 16 or 32 bytes, keyed when key is not empty,
// over the concatenation of parts.
void blake2s(uint8_t* out, size_t outLen, bytes key, std::initializer_list<bytes> parts);
// HASH: BLAKE2s-256.
inline void hash(uint8_t out[32], std::initializer_list<bytes> parts) { blake2s(out, 32, {}, parts); }
// MAC: keyed BLAKE2s-128.
inline void mac(uint8_t out[16], bytes key, std::initializer_list<bytes> parts) { blake2s(out, 16, key, parts); }
// HMAC-BLAKE2s-256.
void hmac(uint8_t out[32], bytes key, std::initializer_list<bytes> parts);
// KDF_n of the protocol: n outputs of 32 bytes from chaining key ck and input.
void kdf(uint8_t* out1, uint8_t* out2, uint8_t* out3, const uint8_t ck[32], bytes input);

// X25519; false when the result is all zero (a low-order point).
bool x25519(uint8_t out[32], const uint8_t scalar[32], const uint8_t point[32]);
// The public key of a private key.
void x25519Base(uint8_t out[32], const uint8_t scalar[32]);
// A fresh clamped private key from the strong generator.
void newPrivate(uint8_t out[32]);

void randomBytes(void* out, size_t n);
// Fast random for indices and jitter (not for keys).
uint32_t random32();

// ChaCha20-Poly1305 (RFC 8439) with a 12-byte nonce. seal writes
// plain.size() + 16 bytes; open takes sealed.size() >= 16 and, on false,
// leaves out zeroed.
void aeadSeal(uint8_t* out, const uint8_t k[32], const uint8_t nonce[12], bytes plain, bytes aad);
bool aeadOpen(uint8_t* out, const uint8_t k[32], const uint8_t nonce[12], bytes sealed, bytes aad);
// The protocol's nonce: 32 zero bits, then the counter in little-endian order.
void counterNonce(uint8_t n[12], uint64_t counter);

void hchacha20(uint8_t out[32], const uint8_t k[32], const uint8_t nonce[16]);
void xseal(uint8_t* out, const uint8_t k[32], const uint8_t nonce[24], bytes plain, bytes aad);
bool xopen(uint8_t* out, const uint8_t k[32], const uint8_t nonce[24], bytes sealed, bytes aad);

// A ChaCha20-Poly1305 key held open for the data path: one libgcrypt handle,
// keyed once, used by one thread at a time. Encrypts and decrypts in place.
class aeadKey {
 public:
  explicit aeadKey(const uint8_t k[32]);
  ~aeadKey();
  aeadKey(const aeadKey&) = delete;
  aeadKey& operator=(const aeadKey&) = delete;
  // data[0..len) becomes ciphertext; the tag goes to tag[0..16).
  bool seal(uint64_t counter, uint8_t* data, size_t len, uint8_t* tag);
  // Decrypts data[0..len) in place and checks the tag; on false the bytes
  // are garbage and must be dropped.
  bool open(uint64_t counter, uint8_t* data, size_t len, const uint8_t* tag);

 private:
  void* h_ = nullptr;
};

}  // namespace heron::wg
