#include "tunnel/wireguard/primitives.h"

#include <gtest/gtest.h>

#include "tunnel/wireguard/testutil.h"

namespace heron::wg {
namespace {

using namespace test;

const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";
bytes str(const std::string& s) { return bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

TEST(WgPrimitives, Blake2sMatchesPublishedVectors) {
  // RFC 7693 appendix B and the BLAKE2 reference keyed vectors (key 00..1f,
  // input 00 01 02 ...); the 16-byte rows are keyed BLAKE2s-128 (MAC) from
  // Python's hashlib, an implementation of its own.
  struct row {
    int inLen;  // -1 for "abc"
    bool keyed;
    size_t outLen;
    const char* out;
  } rows[] = {
      {-1, false, 32, "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
      {0, false, 32, "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9"},
      {0, true, 32, "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49"},
      {1, true, 32, "40d15fee7c328830166ac3f918650f807e7e01e177258cdc0a39b11f598066f1"},
      {11, true, 32, "e33c4c9bd0cc7e45c80e65c77fa5997fec7002738541509e68a9423891e822a3"},
      {64, true, 32, "8975b0577fd35566d750b362b0897a26c399136df07bababbde6203ff2954ed4"},
      {255, true, 32, "3fb735061abc519dfe979e54c1ee5bfad0a9d858b3315bad34bde999efd724dd"},
      {0, true, 16, "9536f9b267655743dee97b8a670f9f53"},
      {116, true, 16, "072e94ffbfc684bd8ab2a1b9dade2fd5"},
      {200, true, 16, "42a6f8ff590af21b512e9e088257aa34"},
  };
  auto k = seq(0, 32);
  for (auto& r : rows) {
    std::vector<uint8_t> in = r.inLen < 0 ? std::vector<uint8_t>{'a', 'b', 'c'} : seq(0, size_t(r.inLen));
    uint8_t out[32];
    // Split the input, so the parts are joined as one message.
    size_t half = in.size() / 2;
    blake2s(out, r.outLen, r.keyed ? bytes(k) : bytes(), {bytes(in).subspan(0, half), bytes(in).subspan(half)});
    EXPECT_EQ(hex(out, r.outLen), r.out) << r.inLen << " " << r.outLen;
  }
}

TEST(WgPrimitives, HmacAndKdfMatchPython) {
  // hmac.new(key, msg, hashlib.blake2s) and the protocol's KDF chain over it.
  auto k = seq(0, 32);
  uint8_t out[32], a[32], b[32], c[32];
  hmac(out, k, {str("wireguard-"), str("test")});
  EXPECT_EQ(hex(out, 32), "32dd4fa6a6240fd8b9708215287ea0a0856a109c05822ea13a3a62d1c0757b15");
  kdf(a, b, c, k.data(), str("abc"));
  EXPECT_EQ(hex(a, 32), "c67e0b211ebf48c12c6d41da8fcee207d4c325a8c30f054d97401b14ed212f9f");
  EXPECT_EQ(hex(b, 32), "923b032867c597d1df124053325e553b104bf3b76180a46e0c21b44001ec50f6");
  EXPECT_EQ(hex(c, 32), "73e5eae9c5d230ea6becb29ab8a49f627aff1eb27586b938a71ae090d4c7a184");
  uint8_t only[32];
  kdf(only, nullptr, nullptr, k.data(), str("abc"));
  EXPECT_EQ(hex(only, 32), hex(a, 32));
}

TEST(WgPrimitives, X25519MatchesRfc7748) {
  struct row {
    const char *scalar, *point, *out;
  } rows[] = {
      // Section 5.2; the second point has its top bit set, which must be ignored.
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      // Section 6.1: Alice's private key with Bob's public key.
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      // Section 5.2, one iteration from u = 9.
      {"0900000000000000000000000000000000000000000000000000000000000000",
       "0900000000000000000000000000000000000000000000000000000000000000",
       "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"},
  };
  for (auto& r : rows) {
    uint8_t out[32];
    ASSERT_TRUE(x25519(out, unhex(r.scalar).data(), unhex(r.point).data()));
    EXPECT_EQ(hex(out, 32), r.out);
  }
  uint8_t pub[32];
  x25519Base(pub, unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb").data());
  EXPECT_EQ(hex(pub, 32), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Low-order points give an all-zero secret, which is refused.
  uint8_t zero[32] = {}, one[32] = {1}, out[32];
  EXPECT_FALSE(x25519(out, unhex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4").data(), zero));
  EXPECT_FALSE(x25519(out, unhex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4").data(), one));
}

TEST(WgPrimitives, AeadMatchesRfc8439AndTheXChaChaDraft) {
  auto k = seq(0x80, 32);
  auto aad = unhex("50515253c0c1c2c3c4c5c6c7");
  struct row {
    bool x;
    const char* nonce;
    const char* sealed;
  } rows[] = {
      // RFC 8439 section 2.8.2.
      {false, "070000004041424344454647",
       "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
       "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d265"
       "86cec64b61161ae10b594f09e26a7e902ecbd0600691"},
      // draft-irtf-cfrg-xchacha-03 appendix A.3.1.
      {true, "404142434445464748494a4b4c4d4e4f5051525354555657",
       "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c2"
       "16cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615c6"
       "8b13b52ec0875924c1c7987947deafd8780acf49"},
  };
  for (auto& r : rows) {
    auto n = unhex(r.nonce);
    std::vector<uint8_t> out(kSunscreen.size() + 16), back(kSunscreen.size());
    r.x ? xseal(out.data(), k.data(), n.data(), str(kSunscreen), aad)
        : aeadSeal(out.data(), k.data(), n.data(), str(kSunscreen), aad);
    EXPECT_EQ(hex(out), r.sealed);
    auto opener = [&](const std::vector<uint8_t>& sealed, bytes ad) {
      return r.x ? xopen(back.data(), k.data(), n.data(), sealed, ad) : aeadOpen(back.data(), k.data(), n.data(), sealed, ad);
    };
    ASSERT_TRUE(opener(out, aad));
    EXPECT_EQ(std::string(back.begin(), back.end()), kSunscreen);
    // A flipped bit anywhere, or other associated data, fails and leaks nothing.
    for (size_t at : {size_t(0), kSunscreen.size() - 1, out.size() - 1}) {
      auto bad = out;
      bad[at] ^= 1;
      EXPECT_FALSE(opener(bad, aad)) << at;
      EXPECT_EQ(back, std::vector<uint8_t>(back.size(), 0));
    }
    EXPECT_FALSE(opener(out, bytes(aad).subspan(1)));
    EXPECT_FALSE(opener(std::vector<uint8_t>(15), {}));
  }
}

TEST(WgPrimitives, HChaCha20MatchesTheXChaChaDraft) {
  // draft-irtf-cfrg-xchacha-03 section 2.2.1.
  uint8_t out[32];
  hchacha20(out, seq(0, 32).data(), unhex("000000090000004a0000000031415927").data());
  EXPECT_EQ(hex(out, 32), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

TEST(WgPrimitives, DataPathKeySealsAsTheProtocolNonceSays) {
  // The held-open key and the one-shot call agree, in both directions, for
  // the empty keepalive and a padded packet, with a counter in every byte.
  auto k = seq(7, 32);
  aeadKey held(k.data());
  for (size_t len : {size_t(0), size_t(16), size_t(1424)}) {
    for (uint64_t ctr : {uint64_t(0), uint64_t(0x0102030405060708)}) {
      auto plain = seq(uint8_t(len), len);
      std::vector<uint8_t> inPlace = plain, tag(16), oneShot(len + 16);
      ASSERT_TRUE(held.seal(ctr, inPlace.data(), len, tag.data()));
      uint8_t n[12];
      counterNonce(n, ctr);
      EXPECT_EQ(hex(n, 12), ctr ? "000000000807060504030201" : "000000000000000000000000");
      aeadSeal(oneShot.data(), k.data(), n, plain, {});
      inPlace.insert(inPlace.end(), tag.begin(), tag.end());
      EXPECT_EQ(inPlace, oneShot);
      ASSERT_TRUE(held.open(ctr, inPlace.data(), len, tag.data()));
      EXPECT_EQ(std::vector<uint8_t>(inPlace.begin(), inPlace.begin() + long(len)), plain);
      tag[3] ^= 0x40;
      EXPECT_FALSE(held.open(ctr, oneShot.data(), len, tag.data()));
      EXPECT_FALSE(held.open(ctr + 1, oneShot.data(), len, oneShot.data() + len));
    }
  }
}

TEST(WgPrimitives, WipeZeroes) {
  secret32 s;
  s.b.fill(0xab);
  EXPECT_FALSE(s.isZero());
  s.clear();
  EXPECT_TRUE(s.isZero());
}

}  // namespace
}  // namespace heron::wg
