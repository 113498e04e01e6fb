#include "tunnel/wireguard/primitives.h"

#include <gcrypt.h>

#include <atomic>
#include <mutex>

#include "core/crypto.h"

namespace heron::wg {

namespace {

// Opens a digest, keyed as asked; aborts on a libgcrypt failure, which can
// only mean a broken installation.
struct mdHandle {
  gcry_md_hd_t h = nullptr;
  mdHandle(int algo, unsigned flags, bytes k) {
    initCrypto();
    if (gcry_md_open(&h, algo, flags)) __builtin_trap();
    if (!k.empty() && gcry_md_setkey(h, k.data(), k.size())) __builtin_trap();
  }
  ~mdHandle() { gcry_md_close(h); }
  void write(std::initializer_list<bytes> parts) {
    for (auto p : parts)
      if (!p.empty()) gcry_md_write(h, p.data(), p.size());
  }
  void read(uint8_t* out, size_t n) { std::memcpy(out, gcry_md_read(h, 0), n); }
};

struct cipherHandle {
  gcry_cipher_hd_t h = nullptr;
  explicit cipherHandle(const uint8_t k[32]) {
    initCrypto();
    if (gcry_cipher_open(&h, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0)) __builtin_trap();
    if (gcry_cipher_setkey(h, k, 32)) __builtin_trap();
  }
  ~cipherHandle() { gcry_cipher_close(h); }
};

void nonce12(uint8_t n[12], uint64_t counter) {
  std::memset(n, 0, 4);
  for (int i = 0; i < 8; ++i) n[4 + i] = uint8_t(counter >> (8 * i));
}

bool sealWith(gcry_cipher_hd_t h, const uint8_t n[12], uint8_t* out, bytes plain, bytes aad) {
  if (gcry_cipher_setiv(h, n, 12)) return false;
  if (!aad.empty() && gcry_cipher_authenticate(h, aad.data(), aad.size())) return false;
  if (gcry_cipher_final(h)) return false;
  if (!plain.empty() && gcry_cipher_encrypt(h, out, plain.size(), plain.data(), plain.size())) return false;
  return gcry_cipher_gettag(h, out + plain.size(), 16) == 0;
}

bool openWith(gcry_cipher_hd_t h, const uint8_t n[12], uint8_t* out, bytes sealed, bytes aad) {
  if (sealed.size() < 16) return false;
  size_t len = sealed.size() - 16;
  bool ok = gcry_cipher_setiv(h, n, 12) == 0 &&
            (aad.empty() || gcry_cipher_authenticate(h, aad.data(), aad.size()) == 0) &&
            gcry_cipher_final(h) == 0 &&
            (len == 0 || gcry_cipher_decrypt(h, out, len, sealed.data(), len) == 0) &&
            gcry_cipher_checktag(h, sealed.data() + len, 16) == 0;
  // Plaintext that failed authentication never leaves.
  if (!ok) wipe(out, len);
  return ok;
}

uint32_t load32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t rotl(uint32_t v, int c) { return v << c | v >> (32 - c); }
void quarter(uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
}

}  // namespace

void wipe(void* p, size_t n) {
  if (!n) return;
  std::memset(p, 0, n);
  // The empty statement claims to read the memory, so the stores stay.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

bool equalCt(const uint8_t* a, const uint8_t* b, size_t n) {
  uint8_t d = 0;
  for (size_t i = 0; i < n; ++i) d |= a[i] ^ b[i];
  return d == 0;
}

void blake2s(uint8_t* out, size_t outLen, bytes k, std::initializer_list<bytes> parts) {
  mdHandle m(outLen == 16 ? GCRY_MD_BLAKE2S_128 : GCRY_MD_BLAKE2S_256, 0, k);
  m.write(parts);
  m.read(out, outLen == 16 ? 16 : 32);
}

void hmac(uint8_t out[32], bytes k, std::initializer_list<bytes> parts) {
  mdHandle m(GCRY_MD_BLAKE2S_256, GCRY_MD_FLAG_HMAC, k);
  m.write(parts);
  m.read(out, 32);
}

void kdf(uint8_t* out1, uint8_t* out2, uint8_t* out3, const uint8_t ck[32], bytes input) {
  secret32 t0, t1;
  uint8_t one = 1;
  hmac(t0.data(), bytes(ck, 32), {input});
  hmac(t1.data(), bytes(t0.data(), 32), {bytes(&one, 1)});
  if (out2) {
    secret32 t2;
    uint8_t two = 2;
    hmac(t2.data(), bytes(t0.data(), 32), {bytes(t1.data(), 32), bytes(&two, 1)});
    if (out3) {
      uint8_t three = 3;
      hmac(out3, bytes(t0.data(), 32), {bytes(t2.data(), 32), bytes(&three, 1)});
    }
    std::memcpy(out2, t2.data(), 32);
  }
  std::memcpy(out1, t1.data(), 32);
}

bool x25519(uint8_t out[32], const uint8_t scalar[32], const uint8_t point[32]) {
  initCrypto();
  secret32 s;
  std::memcpy(s.data(), scalar, 32);
  s.b[0] &= 248;
  s.b[31] &= 127;
  s.b[31] |= 64;
  // RFC 7748: the top bit of the u-coordinate is ignored.
  uint8_t u[32];
  std::memcpy(u, point, 32);
  u[31] &= 127;
  if (gcry_ecc_mul_point(GCRY_ECC_CURVE25519, out, s.data(), u)) {
    wipe(out, 32);
    return false;
  }
  uint8_t acc = 0;
  for (int i = 0; i < 32; ++i) acc |= out[i];
  return acc != 0;
}

void x25519Base(uint8_t out[32], const uint8_t scalar[32]) {
  static const uint8_t base[32] = {9};
  x25519(out, scalar, base);
}

void newPrivate(uint8_t out[32]) {
  randomBytes(out, 32);
  out[0] &= 248;
  out[31] &= 127;
  out[31] |= 64;
}

void randomBytes(void* out, size_t n) {
  initCrypto();
  gcry_randomize(out, n, GCRY_STRONG_RANDOM);
}

uint32_t random32() {
  initCrypto();
  uint32_t v;
  gcry_create_nonce(&v, sizeof v);
  return v;
}

void aeadSeal(uint8_t* out, const uint8_t k[32], const uint8_t nonce[12], bytes plain, bytes aad) {
  cipherHandle c(k);
  if (!sealWith(c.h, nonce, out, plain, aad)) __builtin_trap();
}

bool aeadOpen(uint8_t* out, const uint8_t k[32], const uint8_t nonce[12], bytes sealed, bytes aad) {
  cipherHandle c(k);
  return openWith(c.h, nonce, out, sealed, aad);
}

void counterNonce(uint8_t n[12], uint64_t counter) { nonce12(n, counter); }

void hchacha20(uint8_t out[32], const uint8_t k[32], const uint8_t nonce[16]) {
  uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) x[4 + i] = load32(k + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = load32(nonce + 4 * i);
  for (int r = 0; r < 10; ++r) {
    quarter(x, 0, 4, 8, 12);
    quarter(x, 1, 5, 9, 13);
    quarter(x, 2, 6, 10, 14);
    quarter(x, 3, 7, 11, 15);
    quarter(x, 0, 5, 10, 15);
    quarter(x, 1, 6, 11, 12);
    quarter(x, 2, 7, 8, 13);
    quarter(x, 3, 4, 9, 14);
  }
  // No feed-forward: the subkey is the first and last rows.
  for (int i = 0; i < 4; ++i) store32(out + 4 * i, x[i]);
  for (int i = 0; i < 4; ++i) store32(out + 16 + 4 * i, x[12 + i]);
  wipe(x, sizeof x);
}

void xseal(uint8_t* out, const uint8_t k[32], const uint8_t nonce[24], bytes plain, bytes aad) {
  secret32 sub;
  hchacha20(sub.data(), k, nonce);
  cipherHandle c(sub.data());
  uint8_t n[12] = {};
  std::memcpy(n + 4, nonce + 16, 8);
  if (!sealWith(c.h, n, out, plain, aad)) __builtin_trap();
}

bool xopen(uint8_t* out, const uint8_t k[32], const uint8_t nonce[24], bytes sealed, bytes aad) {
  secret32 sub;
  hchacha20(sub.data(), k, nonce);
  cipherHandle c(sub.data());
  uint8_t n[12] = {};
  std::memcpy(n + 4, nonce + 16, 8);
  return openWith(c.h, n, out, sealed, aad);
}

aeadKey::aeadKey(const uint8_t k[32]) {
  cipherHandle c(k);
  h_ = c.h;
  c.h = nullptr;
}

aeadKey::~aeadKey() {
  // libgcrypt wipes the key schedule when the handle closes.
  if (h_) gcry_cipher_close(static_cast<gcry_cipher_hd_t>(h_));
}

bool aeadKey::seal(uint64_t counter, uint8_t* data, size_t len, uint8_t* tag) {
  auto h = static_cast<gcry_cipher_hd_t>(h_);
  uint8_t n[12];
  nonce12(n, counter);
  return gcry_cipher_setiv(h, n, 12) == 0 && gcry_cipher_final(h) == 0 &&
         (len == 0 || gcry_cipher_encrypt(h, data, len, nullptr, 0) == 0) && gcry_cipher_gettag(h, tag, 16) == 0;
}

bool aeadKey::open(uint64_t counter, uint8_t* data, size_t len, const uint8_t* tag) {
  auto h = static_cast<gcry_cipher_hd_t>(h_);
  uint8_t n[12];
  nonce12(n, counter);
  return gcry_cipher_setiv(h, n, 12) == 0 && gcry_cipher_final(h) == 0 &&
         (len == 0 || gcry_cipher_decrypt(h, data, len, nullptr, 0) == 0) && gcry_cipher_checktag(h, tag, 16) == 0;
}

}  // namespace heron::wg
