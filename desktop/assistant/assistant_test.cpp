/*
 * Tests the assistant's chat, link check and file sandbox against a scripted local HTTP server,
 * and each test swaps in its own answer function. The fixture gives each test a temporary profile
 * and a signed-in token, then restores the default sandbox timing afterwards. Results are read
 * from the shared view under A().mu and from the requests the server recorded. Some tests hold one
 * reply open so they can watch the state while a request is still in flight.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "assistant/chat.h"
#include "assistant/link.h"
#include "assistant/sandbox.h"
#include "core/crypto.h"
#include "core/state.h"
#include "support/fakebackend.h"
#include "support/tempenv.h"
#include "support/testserver.h"

namespace heron {

namespace {

using test::testRequest;
using test::testResponse;

testResponse reply(int status, const json& body, std::chrono::milliseconds d = {}) {
  return {status, {{"Content-Type", "application/json"}}, body.dump(), d};
}

// A backend whose answers each test scripts.
struct scripted {
  std::mutex mu;
  // By default every path answers 404, so a test that forgets to script a path gets a failure
  // rather than a made-up success.
  std::function<testResponse(const testRequest&)> answer = [](const testRequest&) {
    return reply(404, {{"error", "not found"}});
  };
  // Copies the answer under mu and calls it outside the lock, so on() can swap answers while a
  // held request is still running without blocking it.
  test::TestServer srv{[this](const testRequest& r) {
    std::function<testResponse(const testRequest&)> a;
    {
      std::lock_guard l(mu);
      a = answer;
    }
    return a(r);
  }};
  // Points the client at this server for the fixture's lifetime; the destructor clears the setting
  // again.
  scripted() { test::setEnv("HERON_API", srv.url()); }
  ~scripted() { test::setEnv("HERON_API", ""); }
  void on(std::function<testResponse(const testRequest&)> f) {
    std::lock_guard l(mu);
    answer = std::move(f);
  }
  // Matches the recorded request path exactly, so an encoded id must be looked up in its encoded
  // form.
  std::vector<testRequest> calls(const std::string& path) const {
    std::vector<testRequest> out;
    for (auto& r : srv.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
};

view now() {
  std::lock_guard l(A().mu);
  return A().st;
}

// Flattens the chat into role and text pairs; an absent chat gives an empty list.
std::vector<std::pair<std::string, std::string>> entries(const view& v) {
  std::vector<std::pair<std::string, std::string>> out;
  if (v.Chat)
    for (auto& e : *v.Chat) out.emplace_back(e.Role, e.Text);
  return out;
}

struct Assistant : ::testing::Test {
  test::tempProfile prof;
  scripted be;
  void SetUp() override {
    std::lock_guard l(A().mu);
    A().sv.Token = "tok-9";
  }
  // Resets the sandbox timing so shortened polls don't carry into the next test.
  void TearDown() override { setSandboxTiming({}); }
};

}  // namespace

TEST_F(Assistant, ChatKeepsTheNewestFortyAndSendsEveryRole) {
  be.on([](const testRequest&) { return reply(200, {{"reply", "ok"}}); });
  {
    std::lock_guard l(A().mu);
    A().chatHistory.push_back({"error", "couldn’t reach Tarn. Check your internet connection"});
    // The history holds 41 entries: one error, then m1 to m40. With the new message added, only
    // the newest 40 are sent, m2 to m40 plus forty-second, so the error and m1 fall off.
    for (int i = 1; i <= 40; i++) A().chatHistory.push_back({i % 2 ? "user" : "assistant", "m" + std::to_string(i)});
  }
  chatSend("forty-second");
  auto sent = be.calls("/api/pebble/chat");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-9");
  auto msgs = json::parse(sent[0].body)["messages"];
  ASSERT_EQ(msgs.size(), 40u);
  EXPECT_EQ(msgs[0], (json{{"role", "assistant"}, {"text", "m2"}}));  // the error and m1 are dropped
  EXPECT_EQ(msgs[39], (json{{"role", "user"}, {"text", "forty-second"}}));

  auto v = now();
  EXPECT_FALSE(v.ChatBusy);
  // 41 entries here: the forty that were sent plus the assistant's answer.
  ASSERT_EQ(v.Chat->size(), 41u);  // the answer is not trimmed away
  EXPECT_EQ(v.Chat->back().Role, "assistant");

  // An error entry travels with the next request, role and all.
  chatClear();
  // A 402 turns into an error entry with the status in its text, and that entry is sent back with
  // role error in the next request.
  be.on([](const testRequest&) { return reply(402, json::object()); });
  chatSend("hello");
  be.on([](const testRequest&) { return reply(200, {{"reply", "hi"}}); });
  chatSend("again");
  msgs = json::parse(be.calls("/api/pebble/chat").back().body)["messages"];
  EXPECT_EQ(msgs, (json{{{"role", "user"}, {"text", "hello"}},
                        {{"role", "error"}, {"text", "something went wrong (402). Try again"}},
                        {{"role", "user"}, {"text", "again"}}}));
}

TEST_F(Assistant, ChatDropsASecondSendAndSurvivesAClearInFlight) {
  test::heldReplies held;
  std::atomic<int> n{0};
  be.on([&](const testRequest&) {
    // Only the first request blocks until release, which keeps chatSend("one") in flight while the
    // test acts.
    if (n++ == 0) held.hold();
    return reply(200, {{"reply", "first answer"}});
  });
  std::thread t([] { chatSend("one"); });
  EXPECT_TRUE(held.holding()) << "the first request is under way";
  EXPECT_TRUE(now().ChatBusy);
  // A send while the chat is busy adds no entry and makes no request; n staying at 1 below proves
  // the second one.
  chatSend("two");  // dropped without a trace
  EXPECT_EQ(entries(now()), (std::vector<std::pair<std::string, std::string>>{{"user", "one"}}));
  // Clearing during the request empties the chat but leaves it busy. When the held reply arrives,
  // its answer lands alone in the cleared chat.
  chatClear();
  EXPECT_FALSE(now().Chat);
  EXPECT_TRUE(now().ChatBusy);  // the request in flight still ends normally
  held.release();
  t.join();
  EXPECT_EQ(n.load(), 1);
  EXPECT_EQ(entries(now()), (std::vector<std::pair<std::string, std::string>>{{"assistant", "first answer"}}));
  EXPECT_FALSE(now().ChatBusy);
}

TEST_F(Assistant, ChatFailuresAndCredits) {
  // Down: the user's message, then the error; busy returns to false.
  test::setEnv("HERON_API", "http://127.0.0.1:" + std::to_string(test::TestServer::freePort()));
  chatSend("anyone?");
  EXPECT_EQ(entries(now()), (std::vector<std::pair<std::string, std::string>>{
                                {"user", "anyone?"}, {"error", "couldn’t reach Tarn. Check your internet connection"}}));
  EXPECT_FALSE(now().ChatBusy);
  test::setEnv("HERON_API", be.srv.url());

  be.on([](const testRequest& r) {
    if (r.path == "/api/pebble/credits") return reply(200, {{"left", 1234}, {"limit", 5000}});
    return reply(200, {{"reply", "no balance here"}});
  });
  loadCredits();
  EXPECT_EQ((*now().Credits)["left"], 1234);
  // A reply without a credits member keeps the old balance, while an empty credits object replaces
  // it.
  chatSend("q");  // no credits member: kept
  EXPECT_EQ((*now().Credits)["left"], 1234);
  be.on([](const testRequest&) { return reply(200, {{"reply", "a"}, {"credits", json::object()}}); });
  chatClear();
  chatSend("q");  // an empty object replaces it
  EXPECT_TRUE(now().Credits->empty());

  // A failed credits request changes nothing.
  be.on([](const testRequest&) { return reply(500, json::object()); });
  // A 500 on the credits request leaves the previous credits in place.
  loadCredits();
  EXPECT_TRUE(now().Credits->empty());
}

TEST_F(Assistant, LinkAnswersFailuresAndShapelessReplies) {
  be.on([](const testRequest&) {
    return reply(200, {{"verdict", "safe"}, {"url", "https://example.org/"}, {"url0", "theirs"},
                       {"credits", {{"left", 7}, {"limit", 50}}}});
  });
  // The padded input is sent verbatim as url and shown as url0, replacing the url0 the reply
  // carried.
  checkLink(" example.org ");
  auto l = *now().Link;
  EXPECT_EQ(l["verdict"], "safe");
  EXPECT_EQ(l["url0"], " example.org ");  // the input, replacing the reply's own
  EXPECT_FALSE(l.contains("running"));
  EXPECT_EQ((*now().Credits)["left"], 7);
  EXPECT_EQ(json::parse(be.calls("/api/pebble/link").back().body), (json{{"url", " example.org "}}));

  // A null reply still ends in a finished form that names the link.
  be.on([](const testRequest&) { return testResponse{200, {}, "null"}; });
  // A reply body of JSON null still yields a finished form naming the link, with an error string
  // and no running flag.
  checkLink("https://a.example/");
  l = *now().Link;
  EXPECT_EQ(l["url0"], "https://a.example/");
  EXPECT_TRUE(l["error"].is_string());
  EXPECT_FALSE(l.contains("running"));

  test::setEnv("HERON_API", "http://127.0.0.1:" + std::to_string(test::TestServer::freePort()));
  checkLink("x");
  // A transport failure leaves only the url and the error; credits from the earlier reply stay at
  // 7.
  EXPECT_EQ(*now().Link, (ojson{{"url", "x"}, {"error", "couldn’t reach Tarn. Check your internet connection"}}));
  EXPECT_EQ((*now().Credits)["left"], 7);
}

TEST(SandboxForm, DecodesInPlaceOrSaysWhy) {
  // Lengths 0 to 3 cover every base64 padding case, and the five-byte string adds a NUL and high
  // bytes. The quote, CR and LF in the filename must come out percent-encoded in the part header.
  for (std::string bytes : {std::string(""), std::string("a"), std::string("ab"), std::string("abc"),
                            std::string("\0\xff\x10zz", 5)}) {
    auto m = fileForm("we\"ird\r\nname.exe", base64(bytes));
    ASSERT_TRUE(m) << bytes.size();
    std::string head = "--" + m->boundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"we%22ird%0D%0Aname.exe\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n";
    EXPECT_EQ(m->body, head + bytes + "\r\n--" + m->boundary + "--\r\n");
  }
  // Rejected: a length that isn't a multiple of four, padding in the middle, too much padding, a
  // bad character, data after padding, and a space.
  for (const char* bad : {"abc", "ab=c", "a===", "YW*=", "YQ==YQ==", "Y Q="}) EXPECT_FALSE(fileForm("f", bad)) << bad;
  // Each form gets its own boundary, even for identical input.
  EXPECT_NE(fileForm("f", "").value().boundary, fileForm("f", "").value().boundary);
}

TEST_F(Assistant, SandboxUploadsTwentyFiveMegabytesAndNotOneByteMore) {
  // Three polls 1 ms apart keep the test fast.
  setSandboxTiming({.submitPolls = 3, .submitWait = std::chrono::milliseconds(1)});
  be.on([](const testRequest& r) {
    if (r.path == "/api/sandbox/submit") return reply(200, {{"id", "r/1?x"}});
    if (r.path == "/api/sandbox/quota") return reply(200, {{"dayLeft", 1}, {"dayLimit", 3}});
    return reply(200, {{"state", "done"}, {"verdict", "clean"}});
  });
  // Exactly kSandboxMax bytes, with distinct first and last bytes so a cut at either end would
  // show in the comparison.
  std::string bytes(kSandboxMax, 'x');
  bytes[0] = 'M';
  bytes[kSandboxMax - 1] = 'Z';
  sandboxSubmit("big.bin", base64(bytes));
  auto up = be.calls("/api/sandbox/submit");
  ASSERT_EQ(up.size(), 1u);
  auto& r = up[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.header("User-Agent"), "HeronVPN-Windows/2.8.0");
  EXPECT_EQ(r.header("Authorization"), "Bearer tok-9");
  std::string ct = r.header("Content-Type");
  ASSERT_EQ(ct.rfind("multipart/form-data; boundary=", 0), 0u);
  std::string boundary = ct.substr(ct.find('=') + 1);
  // The file bytes start after the first blank line, which ends the part's headers.
  size_t start = r.body.find("\r\n\r\n") + 4;
  EXPECT_EQ(r.body.substr(start, kSandboxMax), bytes);
  EXPECT_EQ(r.body.substr(start + kSandboxMax), "\r\n--" + boundary + "--\r\n");
  // The id travels as one path segment.
  EXPECT_EQ(be.calls("/api/sandbox/r%2F1%3Fx").size(), 1u);
  EXPECT_EQ((*now().Sandbox)["state"], "done");
  EXPECT_EQ((*now().SandboxQuota)["dayLimit"], 3);

  // One byte over the limit is refused before any upload, so the submit count stays at 1.
  bytes.push_back('!');
  sandboxSubmit("big.bin", base64(bytes));
  EXPECT_EQ(*now().Sandbox, (ojson{{"error", "files up to 25 MB can be checked"}}));
  EXPECT_EQ(be.calls("/api/sandbox/submit").size(), 1u);
}

TEST_F(Assistant, SandboxRefusalsEndWithoutFollowing) {
  struct Case {
    const char* name;
    std::string base64;
    testResponse answer;
    std::string want;
    size_t uploads;
  } cases[] = {
      {"bad base64", "not base64!", {}, "", 0},
      {"413 without error", base64("x"), reply(413, json::object()), "the sandbox couldn’t take that file", 1},
      {"refused with a reason", base64("x"), reply(429, {{"error", "no runs left today"}}), "no runs left today", 1},
      {"accepted without an id", base64("x"), reply(200, {{"ok", true}}), "the sandbox didn’t say where to find its report", 1},
      {"not JSON", base64("x"), testResponse{502, {}, "<html>"}, "the sandbox couldn’t take that file", 1},
  };
  for (auto& c : cases) {
    size_t before = be.calls("/api/sandbox/submit").size();
    be.on([&](const testRequest&) { return c.answer; });
    sandboxSubmit("f.exe", c.base64);
    auto s = *now().Sandbox;
    ASSERT_TRUE(s.contains("error")) << c.name;
    if (!c.want.empty()) EXPECT_EQ(s["error"], c.want) << c.name;
    EXPECT_EQ(be.calls("/api/sandbox/submit").size() - before, c.uploads) << c.name;
  }
  // Four requests in all: one upload each for the four cases past the bad base64, which uploads
  // nothing, and no poll or quota request after any of them.
  EXPECT_EQ(be.srv.requests().size(), 4u);  // no poll and no allowance request followed any of them
}

TEST_F(Assistant, SandboxFollowsReportsWithinTheirLimits) {
  // Polls are capped at 120 after a submit and 20 after an open, 1 ms apart.
  setSandboxTiming({.submitPolls = 120, .submitWait = std::chrono::milliseconds(1), .openPolls = 20,
                    .openWait = std::chrono::milliseconds(1)});
  std::atomic<int> polls{0};
  std::atomic<int> doneAt{3};
  be.on([&](const testRequest& r) {
    if (r.path == "/api/sandbox/submit" || r.path == "/api/sandbox/open") return reply(200, {{"id", "j1"}});
    if (r.path == "/api/sandbox/quota") return reply(200, {{"dayLeft", 0}, {"dayLimit", 1}});
    int n = ++polls;
    // Poll 2 fails and is skipped; poll 3 reports done, so polling stops at 3 and shows that
    // report.
    if (n == 2) return reply(500, json::object());  // a failed poll is skipped
    return reply(200, {{"state", n == doneAt ? "done" : "running"}, {"n", n}});
  });
  sandboxSubmit("a.exe", base64("MZ"));
  EXPECT_EQ(polls.load(), 3);
  EXPECT_EQ((*now().Sandbox)["n"], 3);
  EXPECT_EQ(be.calls("/api/sandbox/quota").size(), 1u);

  polls = 0;
  // -1 never matches a poll number, so polling runs out its 120 polls and the last running report
  // is what stays shown.
  doneAt = -1;
  sandboxSubmit("a.exe", base64("MZ"));
  EXPECT_EQ(polls.load(), 120);
  EXPECT_EQ((*now().Sandbox)["state"], "running");
  EXPECT_EQ((*now().Sandbox)["n"], 120);
  EXPECT_EQ(be.calls("/api/sandbox/quota").size(), 2u);

  polls = 0;
  // Opening a seen report polls up to its own limit of 20 and asks for no quota.
  sandboxOpen("77", "ab", "seen.exe");
  EXPECT_EQ(polls.load(), 20);
  auto open = be.calls("/api/sandbox/open");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(json::parse(open[0].body), (json{{"job", "77"}, {"sha256", "ab"}, {"name", "seen.exe"}}));
  EXPECT_EQ(be.calls("/api/sandbox/quota").size(), 2u);  // opening uses no allowance
}

TEST_F(Assistant, SandboxOpenAndSearchFailures) {
  {
    std::lock_guard l(A().mu);
    // A finished report is already shown, so the test can check that a failed open replaces it
    // with the error.
    A().st.Sandbox = std::make_shared<const ojson>(ojson{{"state", "done"}});
  }
  be.on([](const testRequest& r) {
    if (r.path == "/api/sandbox/open") return reply(404, {{"error", "that report is gone"}});
    return reply(200, {{"results", json::array()}, {"byHash", true}});
  });
  sandboxOpen("1", "ab", "x");
  EXPECT_EQ(*now().Sandbox, (ojson{{"error", "that report is gone"}}));
  EXPECT_TRUE(be.calls("/api/sandbox/quota").empty());

  sandboxSearch("ab");
  EXPECT_EQ((*now().SandboxFind)["byHash"], true);
  EXPECT_EQ(json::parse(be.calls("/api/sandbox/search")[0].body), (json{{"q", "ab"}}));

  // With two searches in flight, the one that ends last is shown.
  test::heldReplies held;
  be.on([&](const testRequest& r) {
    bool slow = json::parse(r.body)["q"] == "slow";
    if (slow) held.hold();
    return reply(200, {{"q", slow ? "slow" : "fast"}, {"results", json::array()}});
  });
  std::thread t([] { sandboxSearch("slow"); });
  EXPECT_TRUE(held.holding()) << "the slow search is under way";
  // The fast search finishes while the slow one is held; the slow one then ends last, so its
  // results overwrite the fast ones.
  sandboxSearch("fast");
  EXPECT_EQ((*now().SandboxFind)["q"], "fast");
  held.release();
  t.join();
  EXPECT_EQ((*now().SandboxFind)["q"], "slow");
}

}  // namespace heron
