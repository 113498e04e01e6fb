#include "tunnel/wireguard/allowedips.h"

#include <gtest/gtest.h>

namespace heron::wg {
namespace {

ipPrefix P(const char* s) { return *parsePrefix(s); }
std::optional<uint32_t> find(const allowedIPs& t, const char* a) {
  auto ip = *parseIP(a);
  return t.lookup(ip.b.data(), ip.v6);
}

TEST(WgAllowedIPs, LongestPrefixWinsInBothFamilies) {
  allowedIPs t;
  t.insert(P("0.0.0.0/0"), 1);
  t.insert(P("10.0.0.0/8"), 2);
  t.insert(P("10.1.2.3/24"), 3);  // stored masked
  t.insert(P("10.1.2.77/32"), 4);
  t.insert(P("::/0"), 5);
  t.insert(P("fd00::/8"), 6);
  t.insert(P("fd00:1:2:3::/64"), 7);
  t.insert(P("fd00:1:2:3:4:5:6:7/128"), 8);
  t.insert(P("fd00:1:2:3:8000::/65"), 9);
  struct {
    const char* addr;
    uint32_t want;
  } rows[] = {
      {"192.168.1.1", 1}, {"10.200.0.1", 2},   {"10.1.2.1", 3},          {"10.1.2.255", 3},
      {"10.1.2.77", 4},   {"10.1.3.77", 2},    {"2001:db8::1", 5},       {"fd12::1", 6},
      {"fd00:1:2:3::9", 7}, {"fd00:1:2:3:4:5:6:7", 8}, {"fd00:1:2:3:8000::1", 9}, {"fd00:1:2:4::1", 6},
  };
  for (auto& r : rows) EXPECT_EQ(find(t, r.addr), r.want) << r.addr;
  // IPv4 bits never match an IPv6 prefix, nor the other way round.
  allowedIPs only4;
  only4.insert(P("0.0.0.0/0"), 1);
  EXPECT_FALSE(find(only4, "::"));
  EXPECT_FALSE(find(only4, "::ffff:10.0.0.1"));
}

TEST(WgAllowedIPs, ALaterOwnerTakesThePrefixAndClearEmpties) {
  allowedIPs t;
  t.insert(P("10.0.0.0/8"), 1);
  t.insert(P("10.9.9.9/8"), 2);
  EXPECT_EQ(find(t, "10.1.1.1"), 2u);
  t.clear();
  EXPECT_FALSE(find(t, "10.1.1.1"));
}

TEST(WgAllowedIPs, PrintsAsTheConfigurationProtocolDoes) {
  EXPECT_EQ(prefixText(masked(P("10.1.2.3/8"))), "10.0.0.0/8");
  EXPECT_EQ(prefixText(masked(P("10.1.2.3/0"))), "0.0.0.0/0");
  EXPECT_EQ(prefixText(masked(P("fd00:1:2:3:4:5:6:7/33"))), "fd00:1::/33");
  EXPECT_EQ(prefixText(masked(P("::ffff:1.2.3.4/128"))), "::ffff:1.2.3.4/128");
  EXPECT_EQ(prefixText(masked(P("::/0"))), "::/0");
}

}  // namespace
}  // namespace heron::wg
