#include "core/crypto.h"

#include <gcrypt.h>

#include <algorithm>
#include <fstream>
#include <mutex>

namespace heron {

namespace {

std::string gcryText(gcry_error_t e) { return std::string(gcry_strsource(e)) + ": " + gcry_strerror(e); }

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Closes the cipher handle on every path out.
struct cipherHandle {
  gcry_cipher_hd_t h = nullptr;
  ~cipherHandle() {
    if (h) gcry_cipher_close(h);
  }
};

constexpr size_t kNonce = 12, kTag = 16, kKey = 32;

gcry_error_t gcmOpenWith(cipherHandle& c, std::string_view key, const unsigned char* nonce) {
  if (auto e = gcry_cipher_open(&c.h, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0)) return e;
  if (auto e = gcry_cipher_setkey(c.h, key.data(), key.size())) return e;
  return gcry_cipher_setiv(c.h, nonce, kNonce);
}

}  // namespace

void initCrypto() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(nullptr);
    // Keys live in ordinary memory: the locked pool would need privileges
    // the dashboard does not have and only warns without them.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

std::string base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // A character after padding, or padding anywhere else, is malformed.
      if (pad) return std::nullopt;
      v[k] = b64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t n = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    // Bits below the last whole byte must be zero, so each text has one decoding.
    if (pad == 1 && (n & 0xff)) return std::nullopt;
    if (pad == 2 && (n & 0xffff)) return std::nullopt;
    out += char(n >> 16);
    if (pad < 2) out += char(n >> 8 & 0xff);
    if (pad < 1) out += char(n & 0xff);
  }
  return out;
}

std::string randomBytes(size_t n) {
  initCrypto();
  std::string out(n, '\0');
  if (n) gcry_randomize(out.data(), n, GCRY_STRONG_RANDOM);
  return out;
}

std::expected<std::string, std::string> x25519Public(std::string_view priv) {
  if (priv.size() != 32) return std::unexpected("x25519: the private key must be 32 bytes");
  initCrypto();
  unsigned char scalar[32], base[32] = {9}, pub[32];
  for (size_t i = 0; i < 32; ++i) scalar[i] = uint8_t(priv[i]);
  scalar[0] &= 248;
  scalar[31] &= 127;
  scalar[31] |= 64;
  // Both scalar and point are in the little-endian form of RFC 7748 here.
  gcry_error_t e = gcry_ecc_mul_point(GCRY_ECC_CURVE25519, pub, scalar, base);
  for (auto& b : scalar) b = 0;
  if (e) return std::unexpected("x25519: " + gcryText(e));
  return std::string(reinterpret_cast<char*>(pub), 32);
}

std::expected<keyPair, std::string> x25519Pair() {
  keyPair k;
  k.priv = randomBytes(32);
  k.priv[0] = char(uint8_t(k.priv[0]) & 248);
  k.priv[31] = char((uint8_t(k.priv[31]) & 127) | 64);
  auto pub = x25519Public(k.priv);
  if (!pub) return std::unexpected(pub.error());
  k.pub = std::move(*pub);
  return k;
}

std::array<uint8_t, 32> sha256(std::string_view data) {
  initCrypto();
  std::array<uint8_t, 32> out{};
  gcry_md_hash_buffer(GCRY_MD_SHA256, out.data(), data.data(), data.size());
  return out;
}

std::optional<std::array<uint8_t, 32>> fileHash(const std::filesystem::path& p) {
  initCrypto();
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  gcry_md_hd_t h = nullptr;
  if (gcry_md_open(&h, GCRY_MD_SHA256, 0)) return std::nullopt;
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    if (in.gcount() > 0) gcry_md_write(h, buf, size_t(in.gcount()));
  }
  std::array<uint8_t, 32> out{};
  const unsigned char* d = gcry_md_read(h, GCRY_MD_SHA256);
  std::copy(d, d + 32, out.begin());
  gcry_md_close(h);
  return out;
}

std::expected<std::string, std::string> aesGcmSeal(std::string_view key, std::string_view plain) {
  if (key.size() != kKey) return std::unexpected("aes-gcm: the key must be 32 bytes");
  std::string out = randomBytes(kNonce);
  out.resize(kNonce + plain.size() + kTag);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  cipherHandle c;
  if (auto e = gcmOpenWith(c, key, o)) return std::unexpected("aes-gcm: " + gcryText(e));
  if (auto e = gcry_cipher_final(c.h)) return std::unexpected("aes-gcm: " + gcryText(e));
  if (!plain.empty())
    if (auto e = gcry_cipher_encrypt(c.h, o + kNonce, plain.size(), plain.data(), plain.size()))
      return std::unexpected("aes-gcm: " + gcryText(e));
  if (auto e = gcry_cipher_gettag(c.h, o + kNonce + plain.size(), kTag)) return std::unexpected("aes-gcm: " + gcryText(e));
  return out;
}

std::expected<std::string, std::string> aesGcmOpen(std::string_view key, std::string_view sealed) {
  if (key.size() != kKey) return std::unexpected("aes-gcm: the key must be 32 bytes");
  if (sealed.size() < kNonce + kTag) return std::unexpected("aes-gcm: the sealed data is too short");
  auto* s = reinterpret_cast<const unsigned char*>(sealed.data());
  size_t n = sealed.size() - kNonce - kTag;
  cipherHandle c;
  if (auto e = gcmOpenWith(c, key, s)) return std::unexpected("aes-gcm: " + gcryText(e));
  if (auto e = gcry_cipher_final(c.h)) return std::unexpected("aes-gcm: " + gcryText(e));
  std::string out(n, '\0');
  if (n)
    if (auto e = gcry_cipher_decrypt(c.h, out.data(), n, s + kNonce, n)) return std::unexpected("aes-gcm: " + gcryText(e));
  if (gcry_cipher_checktag(c.h, s + kNonce + n, kTag)) {
    // Never hand back plaintext that failed authentication.
    std::fill(out.begin(), out.end(), '\0');
    return std::unexpected("aes-gcm: the data was altered or sealed under another key");
  }
  return out;
}

std::string hexText(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace heron
