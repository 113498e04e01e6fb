/*
 * Checks how view::recordSight sorts one site reading by tunnel state. Each case starts from a
 * view whose chosen server is us-1 and that already holds older direct and VPN readings. It
 * records one observation at time 500 and expects at most one side to take the new address and
 * time, while the other side must still equal its older reading exactly.
 */
#include <gtest/gtest.h>

#include "core/records.h"

namespace heron {

TEST(Sight, SortsReadingsByTunnelState) {
  const siteObservation olderDirect{.IP = "198.51.100.1", .At = 1};
  const siteObservation olderVpn{.IP = "203.0.113.1", .Via = "us-1", .At = 1};
  struct Case {
    const char* name;
    bool live;
    siteObservation obs;
    // Marks which side should take the new IP with At 500. A side marked false must compare equal
    // to its older reading, untouched.
    bool direct, vpn;  // which side changes
  } cases[] = {
      {"through the chosen server", true, {.IP = "203.0.113.7", .Via = "us-1"}, false, true},
      {"up but not yet through the tunnel", true, {.IP = "198.51.100.7"}, false, false},
      {"up through another server", true, {.IP = "203.0.113.7", .Via = "de-1"}, false, false},
      {"down and direct", false, {.IP = "198.51.100.7"}, true, false},
      {"down but via a server", false, {.IP = "203.0.113.7", .Via = "us-1"}, false, false},
      {"empty address", false, {.IP = ""}, false, false},
      {"unspecified v4", false, {.IP = "0.0.0.0"}, false, false},
      {"unspecified v6", false, {.IP = "::"}, false, false},
      {"not an address", false, {.IP = "example"}, false, false},
      {"IPv6 direct", false, {.IP = "2001:db8::5"}, true, false},
  };
  for (auto& c : cases) {
    view v;
    v.Server = "us-1";
    v.DirectSight = olderDirect;
    v.VPNSight = olderVpn;
    v.recordSight(c.live, 500, c.obs);
    if (c.direct) {
      EXPECT_EQ(v.DirectSight->IP, c.obs.IP) << c.name;
      EXPECT_EQ(v.DirectSight->At, 500) << c.name;
    } else {
      EXPECT_EQ(*v.DirectSight, olderDirect) << c.name;
    }
    if (c.vpn) {
      EXPECT_EQ(v.VPNSight->IP, c.obs.IP) << c.name;
      EXPECT_EQ(v.VPNSight->At, 500) << c.name;
    } else {
      EXPECT_EQ(*v.VPNSight, olderVpn) << c.name;
    }
  }
}

}  // namespace heron
