#include <gtest/gtest.h>

#include "platform/seal.h"

namespace heron {

TEST(Dpapi, SealsAndOpensForThisUser) {
  // Binary content with NULs and non-ASCII text must come back byte for byte.
  for (std::string data : {std::string("{\"token\":\"t\",\"email\":\"zo\xC3\xAB@example.com\"}"),
                           std::string("a\0b\0\xff", 5), std::string(100000, 'x')}) {
    auto sealed = dpapi(data, true);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_NE(*sealed, data);
    EXPECT_EQ(sealed->find(data.substr(0, 16)), std::string::npos) << "plain text visible in the blob";
    auto opened = dpapi(*sealed, false);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, data);
  }
}

TEST(Dpapi, EmptyDataRoundTrips) {
  auto sealed = dpapi("", true);
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_FALSE(sealed->empty());
  auto opened = dpapi(*sealed, false);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, "");
}

TEST(Dpapi, DamagedBlobsAreRefusedWithTheSystemText) {
  auto sealed = dpapi("secret settings", true);
  ASSERT_TRUE(sealed) << sealed.error();
  // Flips in the signature and in the cipher text near the end; Wine, unlike
  // Windows, does not check the blob's header bytes, so none are flipped there.
  std::string badSignature = *sealed;
  badSignature[badSignature.size() - 5] ^= 0x01;
  std::string badCipher = *sealed;
  badCipher[badCipher.size() - 30] ^= 0x40;
  for (const std::string& bad : {badSignature, badCipher, sealed->substr(0, sealed->size() / 2),
                                 std::string("not a sealed blob"), std::string()}) {
    auto r = dpapi(bad, false);
    ASSERT_FALSE(r) << "opened a damaged blob of " << bad.size() << " bytes";
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(r.error().find('\n'), std::string::npos) << r.error();
  }
}

}  // namespace heron
