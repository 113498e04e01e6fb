#include "ui/pagehost.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/state.h"
#include "platform/http.h"
#include "support/tempenv.h"

namespace heron {

namespace {
pageRequest req(std::string method, std::string target, std::string body = "",
                std::map<std::string, std::string> h = {{"host", "127.0.0.1:8123"}, {"authorization", "Bearer tok"}}) {
  return pageRequest{std::move(method), std::move(target), std::move(h), std::move(body)};
}
}  // namespace

TEST(PageHost, Answers) {
  test::tempProfile prof;
  const std::string auth = "127.0.0.1:8123";
  struct Case {
    const char* name;
    pageRequest r;
    int status;
  } cases[] = {
      {"state", req("POST", "/hv/hv_state", "[]"), 200},
      {"empty body means no arguments", req("POST", "/hv/hv_state", ""), 200},
      {"no token", req("POST", "/hv/hv_state", "[]", {{"host", auth}}), 401},
      {"wrong token", req("POST", "/hv/hv_state", "[]", {{"host", auth}, {"authorization", "Bearer tok2"}}), 401},
      {"token without scheme", req("POST", "/hv/hv_state", "[]", {{"host", auth}, {"authorization", "tok"}}), 401},
      {"foreign host", req("POST", "/hv/hv_state", "[]", {{"host", "evil.example"}, {"authorization", "Bearer tok"}}),
       403},
      {"no host", req("POST", "/hv/hv_state", "[]", {{"authorization", "Bearer tok"}}), 403},
      {"localhost is another name", req("GET", "/", "", {{"host", "localhost:8123"}}), 403},
      {"unknown function", req("POST", "/hv/hv_nope", "[]"), 400},
      {"wrong count", req("POST", "/hv/hv_login", "[\"a\"]"), 400},
      {"not JSON", req("POST", "/hv/hv_pick", "[\"a\""), 400},
      {"not an array", req("POST", "/hv/hv_pick", "{\"id\":1}"), 400},
      {"GET a function", req("GET", "/hv/hv_state"), 405},
      {"elsewhere", req("GET", "/etc/passwd"), 404},
  };
  for (auto& c : cases) {
    auto resp = answerPage(c.r, auth, "tok");
    EXPECT_EQ(resp.status, c.status) << c.name << ": " << resp.body;
    if (c.status == 400) {
      auto j = json::parse(resp.body, nullptr, false);
      EXPECT_TRUE(j.is_object() && j["error"].is_string()) << c.name;
    }
  }
  // The page itself needs no token.
  auto page = answerPage(req("GET", "/", "", {{"host", auth}}), auth, "tok");
  EXPECT_NE(page.status, 401);
}

TEST(PageHost, OnlyLoopback) {
  EXPECT_TRUE(parseLoopback("127.0.0.1:8123"));
  EXPECT_TRUE(parseLoopback("127.0.0.2:1"));
  EXPECT_TRUE(parseLoopback("[::1]:8123"));
  for (const char* bad : {"0.0.0.0:8123", "10.0.0.1:80", "localhost:8123", "127.0.0.1", "127.0.0.1:99999",
                          "[::]:80", "127.0.0.1:x", "::1:80"})
    EXPECT_FALSE(parseLoopback(bad)) << bad;
}

TEST(PageHost, ServesOverRealSockets) {
  test::tempProfile prof;
  pageHost host;
  ASSERT_TRUE(host.start(*parseLoopback("127.0.0.1:0"), "s3cret"));
  std::thread t([&] { host.serve(); });
  auto client = makeHttpClient(std::chrono::seconds(5));
  std::string base = "http://" + host.authority();

  auto r = client->send({"POST", base + "/hv/hv_pick", {{"Authorization", "Bearer s3cret"}}, std::string("[\"jp-1\"]")},
                        1 << 20);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "true");
  {
    std::lock_guard l(A().mu);
    EXPECT_EQ(A().sv.Server, "jp-1");
  }
  r = client->send({"POST", base + "/hv/hv_state", {}, std::string("[]")}, 1 << 20);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);

  r = client->send({"POST", base + "/hv/hv_state", {{"Authorization", "Bearer s3cret"}}, std::string("[]")}, 1 << 22);
  ASSERT_TRUE(r);
  auto v = json::parse(r->body);
  EXPECT_EQ(v["server"], "jp-1");
  host.stop();
  t.join();
}

// The served page carries the bridge for every bound function, ahead of the
// page's own script, and never the token itself.
TEST(PageHost, PageCarriesTheBridge) {
  test::tempProfile prof;
  const std::string auth = "127.0.0.1:8123";
  auto resp = answerPage(req("GET", "/", "", {{"host", auth}}), auth, "tok-should-not-leak");
  ASSERT_EQ(resp.status, 200);
  EXPECT_EQ(resp.contentType, "text/html; charset=utf-8");
  auto bridge = resp.body.find("\"hv_state\"");
  ASSERT_NE(bridge, std::string::npos);
  EXPECT_NE(resp.body.find("\"hv_login\""), std::string::npos);
  EXPECT_LT(bridge, resp.body.find("function render("));
  EXPECT_EQ(resp.body.find("tok-should-not-leak"), std::string::npos);
  EXPECT_EQ(resp.body.find("@HERON_API@"), std::string::npos);
}

}  // namespace heron
