#include "ui/bridge.h"

#include <gtest/gtest.h>

#include "core/state.h"
#include "support/tempenv.h"
#include "tunnel/beat.h"

namespace heron {

TEST(Bridge, FreshProfileSnapshot) {
  test::tempProfile prof;
  auto out = callBound("hv_state", json::array());
  ASSERT_TRUE(out);
  const ojson& v = *out;
  EXPECT_FALSE(v["signedIn"].get<bool>());
  EXPECT_FALSE(v.contains("directSight"));
  EXPECT_FALSE(v.contains("vpnSight"));
  EXPECT_TRUE(v["servers"].is_null());
  EXPECT_TRUE(v["pings"].is_object());
  EXPECT_TRUE(v["pings"].empty());
  EXPECT_EQ(v["version"], "2.8.0");
  EXPECT_EQ(v["settings"]["theme"], "");
  EXPECT_TRUE(v["settings"]["home"].is_null());
  EXPECT_EQ(v["server"], "");
  EXPECT_TRUE(v["usage"].is_null());
  EXPECT_TRUE(v["sessions"].is_array());  // the history list is always copied in
  EXPECT_TRUE(v["chat"].is_null());

  std::vector<std::string> keys;
  for (auto& [k, _] : v.items()) keys.push_back(k);
  std::vector<std::string> want = {
      "signedIn", "email",   "plan",     "wireguard", "connected", "verified", "blocked",   "busy",      "error",
      "server",   "via",     "ip",       "since",     "servers",   "version",  "rx",        "tx",
      "beat",     "handshake", "pings",  "settings",  "localNet",  "block",    "speed",     "base",
      "usage",    "ssid",    "homeWifi", "connectMs", "pausedUntil", "sessions", "link",    "chat",
      "chatBusy", "credits", "sandbox",  "sandboxQuota", "sandboxFind"};
  EXPECT_EQ(keys, want);
}

TEST(Bridge, SightKeysComeFirstWhenPresent) {
  test::tempProfile prof;
  {
    std::lock_guard l(A().mu);
    A().st.VPNSight = siteObservation{.IP = "203.0.113.9", .Via = "us-1"};
  }
  ojson v = toJson(snapshot());
  EXPECT_EQ(v.begin().key(), "vpnSight");
  EXPECT_EQ(v["vpnSight"]["ip"], "203.0.113.9");
  EXPECT_FALSE(v.contains("directSight"));
}

TEST(Bridge, SnapshotFollowsLiveHeartbeat) {
  test::tempProfile prof;
  {
    std::lock_guard l(A().mu);
    A().st.Since = 77;
  }
  beat b{.PID = 1, .Server = "de-1", .Since = 100, .Beat = unixNow(), .RX = 5000, .TX = 1200, .HS = unixNow()};
  writeBeat(b, A().P.beat);
  view v = snapshot();
  EXPECT_TRUE(v.Connected);
  EXPECT_EQ(v.RX, 5000);
  EXPECT_EQ(v.TX, 1200);
  EXPECT_EQ(v.Handshake, b.HS);
  EXPECT_EQ(v.Since, 77);  // since comes from the state, at the next refresh

  // A stale heartbeat is no tunnel, whatever the last refresh saw.
  {
    std::lock_guard l(A().mu);
    A().st.Connected = A().st.Verified = true;
  }
  b.Beat -= 6;
  writeBeat(b, A().P.beat);
  v = snapshot();
  EXPECT_FALSE(v.Connected);
  EXPECT_FALSE(v.Verified);
  EXPECT_EQ(v.RX, 0);
}

TEST(Bridge, RefusesWrongArgumentsBeforeTheHandler) {
  test::tempProfile prof;
  struct Case {
    std::string name;
    json args;
  } cases[] = {
      {"hv_login", json::array({"a@b.c"})},
      {"hv_login", json::array({"a@b.c", 5})},
      {"hv_login", json::array({"a@b.c", "pw", "x"})},
      {"hv_pick", json::array({true})},
      {"hv_pick", json::array()},
      {"hv_pick", json::object({{"id", "x"}})},
      {"hv_state", json::array({1})},
      {"hv_nope", json::array()},
  };
  for (auto& c : cases) {
    auto r = callBound(c.name, c.args);
    EXPECT_FALSE(r) << c.name << " " << c.args.dump();
  }
  std::lock_guard l(A().mu);
  EXPECT_EQ(A().st.Busy, "");  // no sign-in started
  EXPECT_EQ(A().sv.Server, "");
}

TEST(Bridge, PickSavesTheChoice) {
  test::tempProfile prof;
  auto r = callBound("hv_pick", json::array({"nl-2"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, ojson(true));
  {
    std::lock_guard l(A().mu);
    EXPECT_EQ(A().sv.Server, "nl-2");
    EXPECT_EQ(A().st.Server, "nl-2");
  }
  ASSERT_TRUE(callBound("hv_pick", json::array({""})));
  std::lock_guard l(A().mu);
  EXPECT_EQ(A().sv.Server, "");
}

TEST(Bridge, RefreshRequestsCollapseIntoOneKick) {
  test::tempProfile prof;
  ASSERT_TRUE(callBound("hv_refresh", json::array()));
  ASSERT_TRUE(callBound("hv_refresh", json::array()));
  EXPECT_TRUE(A().kick.wait(std::chrono::milliseconds(0)));
  EXPECT_FALSE(A().kick.wait(std::chrono::milliseconds(0)));
}

TEST(Bridge, BindingOrderFollowsThePageContract) {
  std::vector<std::string> order = {"hv_state", "hv_chat", "hv_sandbox", "hv_sbsearch", "hv_sbopen", "hv_sbquota",
                                    "hv_credits", "hv_chatclear", "hv_link", "hv_clear", "hv_pause",
                                    "hv_speedtest", "hv_homewifi", "hv_setting", "hv_login", "hv_connect",
                                    "hv_disconnect", "hv_logout", "hv_pick", "hv_refresh", "hv_open"};
  size_t last = 0;
  for (auto& f : boundFunctions()) {
    auto it = std::find(order.begin(), order.end(), f.name);
    ASSERT_NE(it, order.end()) << f.name;
    size_t at = size_t(it - order.begin());
    EXPECT_GE(at, last) << f.name;
    last = at;
  }
}

}  // namespace heron
