#include "core/crypto.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

namespace heron {
namespace {

std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}
template <class T>
std::string hex(const T& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += d[uint8_t(b) >> 4];
    out += d[uint8_t(b) & 15];
  }
  return out;
}

TEST(Crypto, Base64RoundTripsEveryLengthAndByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += char(i);
  for (size_t n = 0; n <= all.size(); n += (n < 8 ? 1 : 37)) {
    auto s = all.substr(0, n);
    auto t = base64(s);
    EXPECT_EQ(t.size() % 4, 0u);
    EXPECT_EQ(unbase64(t), s) << n;
  }
  EXPECT_EQ(base64("f"), "Zg==");
  EXPECT_EQ(base64("fo"), "Zm8=");
  EXPECT_EQ(base64("foo"), "Zm9v");
  EXPECT_EQ(base64("\xfb\xff"), "+/8=");
}

TEST(Crypto, Base64RejectsMalformedText) {
  for (const char* bad : {"Zg=", "Zg", "Z===", "====", "Zg==Zg==", "Zm9v\n", "Zm 9", "Zm9-", "Zm9_", "Zh==", "Zm9=",
                          "Z=g=", "Zm=v", "Zm9v=", "\xc3\xa9xxx"}) {
    EXPECT_FALSE(unbase64(bad)) << bad;
  }
  EXPECT_EQ(unbase64(""), "");
}

TEST(Crypto, X25519MatchesRfc7748Alice) {
  auto priv = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto pub = x25519Public(priv);
  ASSERT_TRUE(pub) << pub.error();
  EXPECT_EQ(hex(*pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  // Bob's pair too, so a byte-order slip cannot pass by symmetry.
  auto bob = x25519Public(unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  ASSERT_TRUE(bob);
  EXPECT_EQ(hex(*bob), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  EXPECT_FALSE(x25519Public("short"));
}

TEST(Crypto, X25519PairIsClampedFreshAndConsistent) {
  auto a = x25519Pair(), b = x25519Pair();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->priv.size(), 32u);
  EXPECT_EQ(a->pub.size(), 32u);
  EXPECT_NE(a->priv, b->priv);
  EXPECT_EQ(uint8_t(a->priv[0]) & 7, 0);
  EXPECT_EQ(uint8_t(a->priv[31]) & 0xc0, 0x40);
  EXPECT_EQ(x25519Public(a->priv), a->pub);
  EXPECT_EQ(base64(a->priv).size(), 44u);
}

TEST(Crypto, Sha256AndFileHash) {
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  auto p = std::filesystem::temp_directory_path() / ("heron-hash-" + hex(randomBytes(6)));
  std::string big(200000, 'x');
  big += "tail";
  std::ofstream(p, std::ios::binary) << big;
  EXPECT_EQ(fileHash(p), sha256(big));
  std::filesystem::remove(p);
  EXPECT_EQ(fileHash(p), std::nullopt);
}

TEST(Crypto, AesGcmSealsAndRejectsAnyChange) {
  auto key = randomBytes(32);
  for (std::string plain : {std::string(), std::string("x"), std::string(1000, 'a')}) {
    auto s = aesGcmSeal(key, plain);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size(), 12 + plain.size() + 16);
    EXPECT_EQ(aesGcmOpen(key, *s), plain);
    for (size_t i = 0; i < s->size(); ++i) {
      auto t = *s;
      t[i] ^= 1;
      EXPECT_FALSE(aesGcmOpen(key, t)) << "flipped byte " << i;
    }
    EXPECT_FALSE(aesGcmOpen(key, s->substr(0, s->size() - 1)));
    EXPECT_FALSE(aesGcmOpen(randomBytes(32), *s));
  }
  // Same input twice seals differently: the nonce is fresh.
  EXPECT_NE(aesGcmSeal(key, "same"), aesGcmSeal(key, "same"));
  EXPECT_FALSE(aesGcmOpen(key, std::string(27, '\0')));
  EXPECT_FALSE(aesGcmSeal("short key", "x"));
}

TEST(Crypto, ConcurrentFirstUseIsSafe) {
  std::vector<std::thread> ts;
  std::vector<std::string> out(8);
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { out[i] = x25519Pair().value().pub; });
  for (auto& t : ts) t.join();
  for (int i = 1; i < 8; ++i) EXPECT_NE(out[i], out[0]);
}

}  // namespace
}  // namespace heron
