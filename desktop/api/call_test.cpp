#include "api/call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/state.h"
#include "support/fakebackend.h"
#include "support/tempenv.h"
#include "support/testserver.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace heron {

namespace {

using test::testRequest;
using test::testResponse;
using test::TestServer;

paths tempPaths(const fs::path& root) {
  paths p;
  p.local = root / "local";
  p.account = p.local / "account.dat";
  p.usage = p.local / "usage.json";
  p.sessions = p.local / "sessions.json";
  p.pet = p.local / "pet.json";
  p.petLog = p.local / "pet.log";
  p.petWeb = p.local / "pet-webview";
  p.install = root / "install";
  p.shared = root / "shared";
  p.spec = p.shared / "tunnel-spec.json";
  p.beat = p.shared / "tunnel.json";
  p.stop = p.shared / "stop";
  p.setupErr = root / "heronvpn-setup-error.txt";
  return p;
}

void setToken(const std::string& t) {
  std::lock_guard l(A().mu);
  A().sv.Token = t;
}

// A fresh state on temporary folders, and HERON_API pointed at a loopback server.
class Call : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("heron-call-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_);
    resetApp(tempPaths(root_));
    setApiClient(nullptr);
  }
  void TearDown() override {
    setApiClient(nullptr);
    test::setEnv("HERON_API", "");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void useServer(const TestServer& s) { test::setEnv("HERON_API", s.url()); }

  fs::path root_;
};

testResponse jsonReply(int status, std::string body) {
  return testResponse{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

}  // namespace

TEST_F(Call, HeadersFollowTokenAndBody) {
  TestServer srv([](const testRequest&) { return jsonReply(200, "{}"); });
  useServer(srv);
  struct Case {
    std::string token;
    bool body;
  } cases[] = {{"", false}, {"", true}, {"tok-123", false}, {"tok-123", true}};
  for (auto& c : cases) {
    setToken(c.token);
    std::optional<json> body;
    if (c.body) body = json{{"email", "a@b.c"}, {"n", 1}};
    Error e = call(c.body ? "POST" : "GET", "/api/me", body, nullptr);
    ASSERT_FALSE(e) << e.text();
  }
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (size_t i = 0; i < reqs.size(); i++) {
    auto& r = reqs[i];
    auto& c = cases[i];
    SCOPED_TRACE("token=" + c.token + " body=" + std::to_string(c.body));
    EXPECT_EQ(r.method, c.body ? "POST" : "GET");
    EXPECT_EQ(r.path, "/api/me");
    EXPECT_EQ(r.header("User-Agent"), "HeronVPN-Windows/2.8.0");
    EXPECT_EQ(r.has("Authorization"), !c.token.empty());
    if (!c.token.empty()) EXPECT_EQ(r.header("Authorization"), "Bearer " + c.token);
    EXPECT_EQ(r.has("Content-Type"), c.body);
    if (c.body) {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_EQ(json::parse(r.body), (json{{"email", "a@b.c"}, {"n", 1}}));
    } else {
      EXPECT_EQ(r.body, "");
    }
    EXPECT_FALSE(r.has("Cookie"));
  }
}

TEST_F(Call, BodylessPostSendsNoContentType) {
  TestServer srv([](const testRequest&) { return testResponse{204, {}, ""}; });
  useServer(srv);
  setToken("t");
  ASSERT_FALSE(call("POST", "/api/logout", std::nullopt, nullptr));
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_FALSE(reqs[0].has("Content-Type"));
  EXPECT_EQ(reqs[0].body, "");
}

TEST_F(Call, RepliesBecomeResultsOrErrors) {
  struct Case {
    const char* name;
    testResponse reply;
    bool withOut;
    std::string wantMsg;  // "" success, "*" any decoding error
    int wantStatus;
    json wantOut;
  } cases[] = {
      {"500 with error", jsonReply(500, R"({"error":"the vault is closed"})"), true, "the vault is closed", 500, {}},
      {"502 html", testResponse{502, {{"Content-Type", "text/html"}}, "<html>Bad gateway</html>"}, true,
       "something went wrong (502). Try again", 502, {}},
      {"401 with error", jsonReply(401, R"({"error":"sign in again"})"), false, "sign in again", 401, {}},
      {"401 empty", testResponse{401, {}, ""}, true, "something went wrong (401). Try again", 401, {}},
      {"404 error not a string", jsonReply(404, R"({"error":5})"), true, "something went wrong (404). Try again", 404, {}},
      {"400 empty error", jsonReply(400, R"({"error":""})"), true, "something went wrong (400). Try again", 400, {}},
      {"302 is not followed", testResponse{302, {{"Location", "/elsewhere"}}, ""}, true,
       "something went wrong (302). Try again", 302, {}},
      {"204 with out", testResponse{204, {}, ""}, true, "*", 0, {}},
      {"204 without out", testResponse{204, {}, ""}, false, "", 0, {}},
      {"200 decoded", jsonReply(200, R"({"token":"abc","n":[1,2]})"), true, "", 0, json{{"token", "abc"}, {"n", {1, 2}}}},
      {"200 not json", testResponse{200, {}, "hello"}, true, "*", 0, {}},
      {"200 not json, no out", testResponse{200, {}, "hello"}, false, "", 0, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer srv([&](const testRequest&) { return c.reply; });
    useServer(srv);
    json out = "untouched";
    Error e = call("GET", "/api/me", std::nullopt, c.withOut ? &out : nullptr);
    if (c.wantMsg == "*") {
      EXPECT_TRUE(e);
      EXPECT_NE(e.text(), kUnreachable);
    } else {
      EXPECT_EQ(e.text(), c.wantMsg);
    }
    EXPECT_EQ(e.status, c.wantStatus);
    if (c.wantMsg.empty() && c.withOut) EXPECT_EQ(out, c.wantOut);
    EXPECT_EQ(srv.requests().size(), 1u);
  }
}

TEST_F(Call, ReplyIsReadUpToFourMebibytes) {
  // A JSON array of exactly the limit decodes; one byte more is cut and fails.
  auto arrayOf = [](size_t size) {
    std::string s = "[";
    while (s.size() + 4 <= size) s += "0,";
    while (s.size() + 2 < size) s += " ";
    return s + "0]";
  };
  std::string exact = arrayOf(kReplyLimit), over = arrayOf(kReplyLimit + 1);
  ASSERT_EQ(exact.size(), kReplyLimit);
  ASSERT_EQ(over.size(), kReplyLimit + 1);
  TestServer srv([&](const testRequest& r) { return jsonReply(200, r.path == "/exact" ? exact : over); });
  useServer(srv);

  json out;
  Error e = call("GET", "/exact", std::nullopt, &out);
  EXPECT_FALSE(e) << e.text();
  EXPECT_TRUE(out.is_array());
  e = call("GET", "/over", std::nullopt, &out);
  EXPECT_TRUE(e);
  EXPECT_EQ(e.status, 0);
  EXPECT_NE(e.text(), kUnreachable);
  EXPECT_FALSE(call("GET", "/over", std::nullopt, nullptr)) << "a long reply is not a failure";

  // The client itself hands back exactly the first bytes, with the status.
  auto c = makeHttpClient(std::chrono::seconds(20));
  std::string big(6 * 1024 * 1024, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = char('a' + (i / 4096) % 26);
  TestServer bigSrv([&](const testRequest&) { return testResponse{201, {}, big}; });
  auto rep = c->send(httpRequest{"GET", bigSrv.url() + "/big", {}, std::nullopt}, kReplyLimit);
  ASSERT_TRUE(rep) << rep.error();
  EXPECT_EQ(rep->status, 201);
  ASSERT_EQ(rep->body.size(), kReplyLimit);
  EXPECT_TRUE(rep->body == big.substr(0, kReplyLimit));
}

TEST_F(Call, NoReplyIsUnreachable) {
  // Nothing listens.
  test::setEnv("HERON_API", "http://127.0.0.1:" + std::to_string(TestServer::freePort()));
  Error e = call("GET", "/api/whoami", std::nullopt, nullptr);
  EXPECT_EQ(e.text(), kUnreachable);
  EXPECT_EQ(e.status, 0);

  // A server that never answers: the client's limit ends the wait.
  setApiClient(makeHttpClient(std::chrono::seconds(2)));
  TestServer srv([](const testRequest&) {
    testResponse r;
    r.never = true;
    return r;
  });
  useServer(srv);
  auto t0 = std::chrono::steady_clock::now();
  e = call("GET", "/api/me", std::nullopt, nullptr);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(e.text(), kUnreachable);
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_EQ(srv.requests().size(), 1u);
}

#ifndef _WIN32  // the Windows client ends a stalled request at its limit
// A request whose caller gave up ends while it stalls, long before its limit,
// by both ways of sending.
TEST_F(Call, ARequestGivenUpEndsWhileItStalls) {
  auto c = makeHttpClient(std::chrono::seconds(30));
  TestServer srv([](const testRequest&) {
    testResponse r;
    r.never = true;
    return r;
  });
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "stream" : "send");
    std::atomic<bool> gaveUp{false};
    httpRequest req{"GET", srv.url() + "/stall", {}, std::nullopt};
    req.cancelled = [&] { return gaveUp.load(); };
    std::thread later([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      gaveUp = true;
    });
    auto t0 = std::chrono::steady_clock::now();
    bool ok = streamed ? bool(c->stream(req, nullptr, 0, nullptr)) : bool(c->send(req, 1024));
    auto took = std::chrono::steady_clock::now() - t0;
    later.join();
    EXPECT_FALSE(ok);
    EXPECT_LT(took, std::chrono::seconds(10)) << "it waited for its limit";
  }
}
#endif

TEST_F(Call, SharedClientHasTwentySecondLimit) {
  EXPECT_EQ(apiClient().limit(), std::chrono::seconds(20));
  EXPECT_EQ(&apiClient(), &apiClient());
  EXPECT_EQ(makeHttpClient(std::chrono::milliseconds(1234))->limit(), std::chrono::milliseconds(1234));
}

TEST_F(Call, DroppingConnectionsLetsRequestsUnderWayFinish) {
  test::heldReplies held;
  TestServer srv([&](const testRequest&) {
    held.hold();
    return testResponse{200, {{"Content-Type", "application/json"}}, "{\"n\": 1}"};
  });
  useServer(srv);
  Error slow;
  json got;
  std::thread t([&] { slow = call("GET", "/api/me", std::nullopt, &got); });
  EXPECT_TRUE(held.holding()) << "the request is under way";
  HttpClient* before = &apiClient();
  dropConnections();
  EXPECT_NE(&apiClient(), before);  // later requests start afresh
  held.release();
  t.join();
  EXPECT_FALSE(slow) << slow.text();
  EXPECT_EQ(got, json({{"n", 1}}));
  EXPECT_FALSE(call("GET", "/api/me", std::nullopt, nullptr));
}

TEST_F(Call, AddressIsCheckedBeforeSending) {
  TestServer srv([](const testRequest&) { return jsonReply(200, "{}"); });
  std::string local = srv.url();
  std::string port = std::to_string(srv.port());
  struct Case {
    std::string base, path;
    bool ok;
  } cases[] = {
      {local, "/api/me", true},
      {local + "/", "/api/me", true},
      {local + "//", "/api/me", true},
      {"http://localhost:" + port, "/api/me", true},
      {"HTTP://127.0.0.1:" + port, "/api/me?x=1&y=2", true},
      {"http://example.com", "/api/me", false},
      {"http://127.0.0.1.example.com:" + port, "/api/me", false},
      {"http://user@127.0.0.1:" + port, "/api/me", false},
      {"ftp://127.0.0.1:" + port, "/api/me", false},
      {"127.0.0.1:" + port, "/api/me", false},
      {"https://", "/api/me", false},
      {local, "api/me", false},
      {local, "", false},
      {local, "/api/sandbox/a b", false},
      {local, "/api/sandbox/a\nb", false},
      {local, "/api/sandbox/a\x01", false},
      {local, "/api/sandbox/a#b", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.path);
    test::setEnv("HERON_API", c.base);
    size_t before = srv.requests().size();
    Error e = call("GET", c.path, std::nullopt, nullptr);
    EXPECT_EQ(!e, c.ok) << e.text();
    if (!c.ok) {
      EXPECT_NE(e.text(), kUnreachable);
      EXPECT_EQ(srv.requests().size(), before);
    } else {
      ASSERT_EQ(srv.requests().size(), before + 1);
      EXPECT_EQ(srv.requests().back().path, c.path);
    }
  }
  test::setEnv("HERON_API", "");
  EXPECT_EQ(apiBase(), HERON_API_BASE);
}

TEST_F(Call, LockIsFreeDuringTheExchange) {
  std::atomic<bool> lockFree{false};
  TestServer srv([&](const testRequest&) {
    std::unique_lock l(A().mu, std::try_to_lock);
    lockFree = l.owns_lock();
    return jsonReply(200, "{}");
  });
  useServer(srv);
  setToken("t");
  ASSERT_FALSE(call("GET", "/api/me", std::nullopt, nullptr));
  EXPECT_TRUE(lockFree);
}

TEST_F(Call, ConcurrentCallsShareOneClient) {
  TestServer srv([](const testRequest& r) {
    testResponse resp = jsonReply(200, json{{"path", r.path}, {"auth", r.header("Authorization")}}.dump());
    resp.delay = std::chrono::milliseconds(5);
    return resp;
  });
  useServer(srv);
  setToken("shared");
  constexpr int kThreads = 8, kEach = 10;
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; t++)
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; i++) {
          std::string path = "/api/echo?t=" + std::to_string(t) + "&i=" + std::to_string(i);
          json out;
          Error e = call(i % 2 ? "POST" : "GET", path, i % 2 ? std::optional<json>(json{{"i", i}}) : std::nullopt, &out);
          if (!e && out.value("path", "") == path && out.value("auth", "") == "Bearer shared") good++;
        }
      });
  }
  EXPECT_EQ(good.load(), kThreads * kEach);
  EXPECT_EQ(srv.requests().size(), size_t(kThreads * kEach));
}

}  // namespace heron
