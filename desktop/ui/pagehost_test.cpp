#include "ui/pagehost.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "core/state.h"
#include "platform/http.h"
#include "support/tempenv.h"

namespace heron {

namespace {
// A bare client connection to 127.0.0.1, for what an HTTP library would not send.
struct rawConn {
#ifdef _WIN32
  SOCKET s = INVALID_SOCKET;
  bool ok() const { return s != INVALID_SOCKET; }
#else
  int s = -1;
  bool ok() const { return s >= 0; }
#endif
  explicit rawConn(uint16_t port) {
    s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) shut();
  }
  ~rawConn() { shut(); }
  void shut() {
    if (!ok()) return;
#ifdef _WIN32
    closesocket(s);
    s = INVALID_SOCKET;
#else
    close(s);
    s = -1;
#endif
  }
#ifdef MSG_NOSIGNAL
  static constexpr int kSendFlags = MSG_NOSIGNAL;  // a closed peer is a result here, not a signal
#else
  static constexpr int kSendFlags = 0;
#endif
  bool put(const std::string& d) { return ::send(s, d.data(), int(d.size()), kSendFlags) == int(d.size()); }
  // What arrives until the peer closes or nothing comes for ms.
  std::string readAll(int ms) {
    setTimeout(ms);
    std::string out;
    char buf[4096];
    for (;;) {
      int n = int(::recv(s, buf, sizeof buf, 0));
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    return out;
  }
  // One response, to the end of the body its Content-Length announces, or
  // what came of it before a wait of ms.
  std::string response(int ms) {
    setTimeout(ms);
    std::string out;
    char buf[4096];
    for (;;) {
      size_t end = out.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto at = out.find("Content-Length: ");
        if (at != std::string::npos && at < end && out.size() >= end + 4 + std::stoul(out.substr(at + 16))) return out;
      }
      int n = int(::recv(s, buf, sizeof buf, 0));
      if (n <= 0) return out;
      out.append(buf, size_t(n));
    }
  }
  void setTimeout(int ms) {
#ifdef _WIN32
    DWORD t = DWORD(ms);
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&t), sizeof t);
#else
    timeval t{ms / 1000, (ms % 1000) * 1000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
#endif
  }
  // True when the peer has closed (an end or a reset), false while it is open.
  bool closedWithin(int ms) {
    std::string rest = readAll(ms);
    char c;
    int n = int(::recv(s, &c, 1, 0));
    return n == 0 || (n < 0 && !timedOut());
  }
  static bool timedOut() {
#ifdef _WIN32
    return WSAGetLastError() == WSAETIMEDOUT;
#else
    return errno == EAGAIN || errno == EWOULDBLOCK;
#endif
  }
};

// A page host on an ephemeral loopback port, served on a thread of its own.
struct liveHost {
  pageHost host;
  std::jthread t;
  explicit liveHost(const std::string& token, pageLimits l = {}) {
    EXPECT_TRUE(host.start(*parseLoopback("127.0.0.1:0"), token));
    host.setLimits(l);
    t = std::jthread([this] { host.serve(); });
  }
  ~liveHost() { host.stop(); }
  std::string head(const std::string& method, const std::string& path, const std::string& extra) {
    return method + " " + path + " HTTP/1.1\r\nHost: " + host.authority() + "\r\n" + extra + "\r\n";
  }
};

const std::string kToken(32, 'a');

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

TEST(PageHost, TokenNeeds128Bits) {
  struct Case {
    std::string token;
    bool fit;
  } cases[] = {
      {std::string(32, 'f'), true},                       // 32 hex digits
      {std::string(31, 'f'), false},                      // 124 bits
      {"0123456789abcdefABCDEF0123456789", true},         // hex in either case
      {"Zm9vYmFyYmF6cXV4cXV1eDEy", true},                 // 24 base64 characters, 144 bits
      {"Zm9vYmFyYmF6cXV4cXV1eA==", true},                 // 22 of them, padded
      {"Zm9vYmFyYmF6cXV4cXV1", false},                    // 20: 120 bits
      {std::string(40, 'f') + " x", false},               // a space would split the header
      {std::string(40, 'f') + "\r\nX-Evil: 1", false},  // and a line end start another
      {std::string(40, 'f') + "&token=x", false},         // cuts the address fragment short
      {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(pageTokenProblem(c.token).empty(), c.fit) << c.token;
}

TEST(PageHost, OnlyAFileCarryingFunctionTakesABigBody) {
  EXPECT_EQ(pageBodyLimit("hv_sandbox"), size_t(36) << 20);
  for (const char* fn : {"hv_state", "hv_login", "hv_chat", "hv_nope", ""}) EXPECT_LE(pageBodyLimit(fn), 1u << 20) << fn;
}

// Host, token and function are judged from the headers: a refused request's
// announced body is never read, and the connection ends at once.
TEST(PageHost, RefusesBeforeTheBody) {
  test::tempProfile prof;
  liveHost h(kToken);
  const std::string big = "Content-Length: " + std::to_string(40u << 20) + "\r\n";
  const std::string auth = "Authorization: Bearer " + kToken + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"no token", h.head("POST", "/hv/hv_state", big), "HTTP/1.1 401 "},
      {"wrong token", h.head("POST", "/hv/hv_state", big + "Authorization: Bearer " + std::string(32, 'b') + "\r\n"),
       "HTTP/1.1 401 "},
      {"foreign host", "POST /hv/hv_state HTTP/1.1\r\nHost: evil.example\r\n" + auth + big + "\r\n", "HTTP/1.1 403 "},
      {"unknown function", h.head("POST", "/hv/hv_nope", auth + big), "HTTP/1.1 400 "},
      {"over its function's cap", h.head("POST", "/hv/hv_login", auth + big), "HTTP/1.1 413 "},
  };
  for (auto& c : cases) {
    rawConn k(h.host.port());
    ASSERT_TRUE(k.ok());
    ASSERT_TRUE(k.put(c.request));
    ASSERT_TRUE(k.put(std::string(64 * 1024, 'x')));  // the body has begun
    std::string got = k.readAll(5000);
    EXPECT_EQ(got.rfind(c.status, 0), 0u) << c.name << ": " << got.substr(0, 80);
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << c.name;
  }
}

// A name that is not UTF-8 gets an error reply; the dashboard keeps serving.
TEST(PageHost, FunctionNameThatIsNotUtf8) {
  test::tempProfile prof;
  liveHost h(kToken);
  const std::string auth = "Authorization: Bearer " + kToken + "\r\nContent-Length: 2\r\n";
  {
    rawConn k(h.host.port());
    ASSERT_TRUE(k.put(h.head("POST", "/hv/hv_\xff\xfe", auth) + "[]"));
    std::string got = k.readAll(5000);
    EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), 0u) << got;
    auto body = json::parse(got.substr(got.find("\r\n\r\n") + 4), nullptr, false);
    EXPECT_TRUE(body.is_object() && body["error"].is_string()) << got;
  }
  rawConn k(h.host.port());
  ASSERT_TRUE(k.put(h.head("POST", "/hv/hv_state", auth + "Connection: close\r\n") + "[]"));
  EXPECT_EQ(k.readAll(5000).rfind("HTTP/1.1 200 ", 0), 0u);
}

// A request of the token's holder, on a connection kept open.
std::string holderPoll(liveHost& h, const std::string& extra = "") {
  return h.head("POST", "/hv/hv_state", "Authorization: Bearer " + kToken + "\r\nContent-Length: 2\r\n" + extra) + "[]";
}

// The connections the token's holder keeps open hold their slots: with all
// of them held, one more is refused at once; a slot comes free when one goes.
TEST(PageHost, CapsConnectionsAndRefusesQuickly) {
  test::tempProfile prof;
  liveHost h(kToken);
  std::vector<std::unique_ptr<rawConn>> held;
  for (int i = 0; i < kPageConnections; i++) {
    held.push_back(std::make_unique<rawConn>(h.host.port()));
    ASSERT_TRUE(held.back()->put(holderPoll(h)));
    ASSERT_EQ(held.back()->response(5000).rfind("HTTP/1.1 200 ", 0), 0u) << i;
  }
  {
    rawConn extra(h.host.port());
    ASSERT_TRUE(extra.put(holderPoll(h)));
    std::string got = extra.readAll(5000);
    EXPECT_EQ(got.rfind("HTTP/1.1 503 ", 0), 0u) << got;
  }
  held.pop_back();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  rawConn next(h.host.port());
  ASSERT_TRUE(next.put(holderPoll(h, "Connection: close\r\n")));
  EXPECT_EQ(next.readAll(5000).rfind("HTTP/1.1 200 ", 0), 0u);
}

// Another account can open as many connections as it likes and keep them
// silent or let a head trickle in: the page's polls, on new connections and
// on one kept open, are served all the same, long before those connections'
// deadlines would free a slot.
TEST(PageHost, PollsGetThroughConnectionsThatHoldEverySlot) {
  test::tempProfile prof;
  for (bool dribble : {false, true}) {
    SCOPED_TRACE(dribble ? "dribbling" : "silent");
    liveHost h(kToken, {.headMs = 20000, .idleMs = 20000, .requestMs = 20000});
    std::vector<std::unique_ptr<rawConn>> crowd, late;  // the trickle reads crowd
    for (int i = 0; i < kPageConnections + 4; i++) crowd.push_back(std::make_unique<rawConn>(h.host.port()));
    std::jthread trickle([&](std::stop_token st) {
      const std::string line = "GET / HTTP/1.1\r\nHost: " + h.host.authority() + "\r\n";
      for (size_t i = 0; dribble && !st.stop_requested(); i++) {
        for (auto& k : crowd) k->put(std::string(1, line[i % line.size()]));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 3; i++) {
      rawConn poll(h.host.port());
      ASSERT_TRUE(poll.put(holderPoll(h, "Connection: close\r\n")));
      std::string got = poll.readAll(5000);
      EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << i << ": " << got.substr(0, 80);
      // Newer connections of the crowd take the slots the polls freed.
      late.push_back(std::make_unique<rawConn>(h.host.port()));
    }
    rawConn kept(h.host.port());
    for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(kept.put(holderPoll(h)));
      EXPECT_EQ(kept.response(5000).rfind("HTTP/1.1 200 ", 0), 0u) << "kept-open poll " << i;
      late.push_back(std::make_unique<rawConn>(h.host.port()));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    trickle.request_stop();
  }
}

// Requests answered without the token may keep all but the held slots while
// their answers wait (here for the rest of a short body, read before a
// refusal so that the client gets it); the polls still find one.
TEST(PageHost, RefusalsLeaveSlotsForThePolls) {
  test::tempProfile prof;
  liveHost h(kToken, {.headMs = 20000, .idleMs = 20000, .requestMs = 20000});
  std::vector<std::unique_ptr<rawConn>> refused;
  for (int i = 0; i < kPageConnections; i++) {
    refused.push_back(std::make_unique<rawConn>(h.host.port()));
    ASSERT_TRUE(refused.back()->put(h.head("POST", "/hv/hv_state", "Content-Length: 1000\r\n")));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 2; i++) {
    rawConn poll(h.host.port());
    ASSERT_TRUE(poll.put(holderPoll(h, "Connection: close\r\n")));
    std::string got = poll.response(5000);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got.substr(0, 80);
  }
  int answered = 0;
  for (auto& k : refused) answered += k->response(5000).rfind("HTTP/1.1 401 ", 0) == 0;
  EXPECT_EQ(answered, kPageConnections - kPageHeld) << "the rest were told the host is busy";
}

// Only the token's holder keeps a connection for its next request: the page
// itself and every refusal are answered and closed.
TEST(PageHost, OnlyTheHolderKeepsItsConnection) {
  test::tempProfile prof;
  liveHost h(kToken);
  struct Case {
    const char* name;
    std::string request;
    bool kept;
  } cases[] = {
      {"the page", h.head("GET", "/", ""), false},
      {"wrong token",
       h.head("POST", "/hv/hv_state", "Authorization: Bearer " + std::string(32, 'b') + "\r\nContent-Length: 2\r\n") + "[]",
       false},
      {"the holder", holderPoll(h), true},
  };
  for (auto& c : cases) {
    rawConn k(h.host.port());
    ASSERT_TRUE(k.put(c.request));
    std::string got = k.response(5000);
    EXPECT_EQ(got.find("Connection: close") != std::string::npos, !c.kept) << c.name;
    EXPECT_EQ(k.put(holderPoll(h)) && k.response(5000).rfind("HTTP/1.1 200 ", 0) == 0, c.kept) << c.name;
  }
}

// A new connection must send its first head soon, however steadily its bytes
// come; the holder's connection may then wait longer for its next request,
// which is cut off at its own deadline; a silent one ends after the idle time.
TEST(PageHost, Deadlines) {
  test::tempProfile prof;
  liveHost h(kToken, {.headMs = 300, .idleMs = 1500, .requestMs = 1000});
  auto trickle = [&](rawConn& k, int ms) {
    std::string line = holderPoll(h);
    bool cut = false;
    for (size_t i = 0; i < line.size() && !cut && i * 50 < size_t(ms); i++) {
      cut = !k.put(std::string(1, line[i]));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  rawConn silent(h.host.port()), slow(h.host.port());
  trickle(slow, 600);
  EXPECT_TRUE(slow.closedWithin(600)) << "a first head past its deadline";
  EXPECT_TRUE(silent.closedWithin(100)) << "a silent new connection";

  rawConn kept(h.host.port());
  ASSERT_TRUE(kept.put(holderPoll(h)));
  ASSERT_EQ(kept.response(5000).rfind("HTTP/1.1 200 ", 0), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // past the first head's deadline
  ASSERT_TRUE(kept.put(holderPoll(h)));
  EXPECT_EQ(kept.response(5000).rfind("HTTP/1.1 200 ", 0), 0u) << "the holder's next request";
  trickle(kept, 1600);
  EXPECT_TRUE(kept.closedWithin(500)) << "the holder's request past its deadline";

  rawConn idle(h.host.port());
  ASSERT_TRUE(idle.put(holderPoll(h)));
  ASSERT_EQ(idle.response(5000).rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_FALSE(idle.closedWithin(400)) << "within the idle time";
  EXPECT_TRUE(idle.closedWithin(1000)) << "past the idle time";
}

// stop() ends keep-alive connections that wait for their next request, each
// closed by its own thread.
TEST(PageHost, StopEndsWaitingConnections) {
  test::tempProfile prof;
  auto h = std::make_unique<liveHost>(kToken);
  rawConn k(h->host.port());
  ASSERT_TRUE(k.put(holderPoll(*h)));
  EXPECT_EQ(k.response(5000).rfind("HTTP/1.1 200 ", 0), 0u);
  auto t0 = std::chrono::steady_clock::now();
  h.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_TRUE(k.closedWithin(1000));
}

}  // namespace heron

namespace heron {

TEST(PageHost, LargeCallArgumentsDecodeAsJsonWould) {
  for (std::string body : {R"(["a.bin","QUJD"])", R"( [ "q\"uo\\te\/\b\f\n\r\t" , "\u00e9\u2019\ud83d\ude00" ] )",
                           R"(["x", 5])", R"(["x",])", R"(["x"] trailing)", R"(["\ud800"])", R"(["\q"])", R"([])",
                           "[\"raw\ncontrol\"]", R"({"a":1})", R"(["unterminated)"}) {
    json want = parseJson(body);
    json got = bigTextArray(body);
    EXPECT_EQ(got.is_discarded(), want.is_discarded()) << body;
    if (!want.is_discarded()) EXPECT_EQ(got, want) << body;
  }
}

}  // namespace heron
