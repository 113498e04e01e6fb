/*
 * Checks parseIP and parsePrefix against text they must accept or reject, and checks that each
 * accepted address prints back through text() in its shortest form.
 */
#include "core/ipaddr.h"

#include <gtest/gtest.h>

namespace heron {

TEST(IpAddr, ParsesAndRejects) {
  struct Case {
    const char* in;
    bool ok;
    const char* text;
  } cases[] = {
      {"10.66.0.2", true, "10.66.0.2"},   {"0.0.0.0", true, "0.0.0.0"},
      {"255.255.255.255", true, "255.255.255.255"},
      {"256.1.1.1", false, ""},            {"1.2.3", false, ""},
      {"1.2.3.4.5", false, ""},            {"01.2.3.4", false, ""},
      {" 1.2.3.4", false, ""},             {"", false, ""},
      {"::", true, "::"},                  {"::1", true, "::1"},
      {"2001:db8::1", true, "2001:db8::1"}, {"fe80::1:2:3:4", true, "fe80::1:2:3:4"},
      {"::ffff:1.2.3.4", true, "::ffff:102:304"},
      {"1:2:3:4:5:6:7:8", true, "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7:8:9", false, ""},    {"1::2::3", false, ""},
      {"12345::", false, ""},              {":1", false, ""},
      {"1:", false, ""},                   {"g::", false, ""},
  };
  for (auto& c : cases) {
    auto a = parseIP(c.in);
    EXPECT_EQ(a.has_value(), c.ok) << c.in;
    if (a && c.ok) EXPECT_EQ(a->text(), c.text) << c.in;
  }
}

TEST(IpAddr, Prefixes) {
  EXPECT_EQ(parsePrefix("0.0.0.0/0")->bits, 0);
  EXPECT_EQ(parsePrefix("10.66.0.1/32")->bits, 32);
  EXPECT_EQ(parsePrefix("::/0")->bits, 0);
  EXPECT_EQ(parsePrefix("8000::/1")->bits, 1);
  // A missing slash, bits past the family's range, empty or non-digit bits, a leading zero and a
  // bad address all yield no prefix.
  for (const char* bad : {"10.0.0.1", "10.0.0.1/33", "::/129", "1.2.3.4/", "1.2.3.4/x", "1.2.3.4/01", "x/8"})
    EXPECT_FALSE(parsePrefix(bad)) << bad;
}

}  // namespace heron
