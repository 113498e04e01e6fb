#include "platform/pagebridge.h"

#include <gtest/gtest.h>

namespace heron {

TEST(PageBridge, ScriptNamesEveryFunctionWithTheNonce) {
  pagebridge::handlers hs{{"hv_state", nullptr}, {"hv_pick", nullptr}};
  std::string js = pagebridge::script(hs, "n0nce", "window.chan", "!window.chan", pagebridge::settleBy::message);
  EXPECT_NE(js.find("if (!window.chan) return;"), std::string::npos);
  EXPECT_NE(js.find("const ch = window.chan, nonce = 'n0nce'"), std::string::npos);
  EXPECT_NE(js.find("[\"hv_state\",\"hv_pick\"]"), std::string::npos);  // in binding order
  EXPECT_TRUE(pagebridge::script(hs, "n", "c", "", pagebridge::settleBy::message).starts_with("(function(){\nconst ch = c,"));
}

// The page gets the names in the order they were bound (the contract's
// order), not sorted; binding a name again keeps its place.
TEST(PageBridge, NamesKeepTheirBindingOrder) {
  pagebridge::handlers hs;
  for (const char* n : {"hv_state", "hv_clear", "hv_pause", "hv_login", "hv_connect", "hv_open"}) hs[n] = nullptr;
  hs["hv_clear"] = [](const std::string&) -> std::expected<std::string, std::string> { return "true"; };
  std::string js = pagebridge::script(hs, "n", "c", "", pagebridge::settleBy::message);
  EXPECT_NE(js.find(R"(["hv_state","hv_clear","hv_pause","hv_login","hv_connect","hv_open"])"), std::string::npos) << js;
  EXPECT_EQ(pagebridge::message(R"({"nonce":"n","id":1,"name":"hv_clear","args":[]})", "n", hs),
            "[1,true,true]");
}

TEST(PageBridge, AnswersOnlyCallsOfThisPage) {
  std::string got;
  pagebridge::handlers hs{
      {"hv_echo", [&](const std::string& args) -> std::expected<std::string, std::string> {
         got = args;
         return "{\"ok\":1}";
       }},
      {"hv_fail", [](const std::string&) -> std::expected<std::string, std::string> {
         return std::unexpected(std::string("no \"luck\""));
       }},
  };
  struct {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"nonce":"N","id":7,"name":"hv_echo","args":[1,"a"]})", "[7,true,{\"ok\":1}]"},
      {R"({"nonce":"N","id":8,"name":"hv_fail","args":[]})", R"([8,false,"no \"luck\""])"},
      {R"({"nonce":"N","id":9,"name":"hv_nope","args":[]})",
       R"([9,false,"no page function named hv_nope"])"},
      {R"({"nonce":"N","id":10,"name":5})", R"([10,false,"no page function named "])"},
      {R"({"nonce":"other","id":1,"name":"hv_echo","args":[]})", std::nullopt},
      {R"({"id":1,"name":"hv_echo","args":[]})", std::nullopt},
      {R"({"nonce":"N","id":"1","name":"hv_echo","args":[]})", std::nullopt},
      {R"({"nonce":"N","id":1.5,"name":"hv_echo"})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(pagebridge::message(c.text, "N", hs), c.want) << c.text;
  EXPECT_EQ(got, "[1,\"a\"]");
  pagebridge::message(R"({"nonce":"N","id":11,"name":"hv_echo","args":{"x":1}})", "N", hs);
  EXPECT_EQ(got, "[]");  // arguments are always an array
}

// A 25 MB file in base64 passes; far more is refused without being parsed,
// still settling the page's promise, and never reaching the handler.
TEST(PageBridge, LargeCallsPassAndFarLargerAreRefused) {
  size_t seen = 0;
  pagebridge::handlers hs{{"hv_sandbox", [&](const std::string& args) -> std::expected<std::string, std::string> {
                             seen = args.size();
                             return "true";
                           }}};
  auto msg = [](size_t n) {
    return R"({"nonce":"N","id":3,"name":"hv_sandbox","args":["f.bin",")" + std::string(n, 'A') + R"("]})";
  };
  EXPECT_EQ(pagebridge::message(msg(34952536), "N", hs), "[3,true,true]");
  EXPECT_EQ(seen, 34952536u + 12);
  seen = 0;
  EXPECT_EQ(pagebridge::message(msg(pagebridge::kMessageLimit), "N", hs),
            "[3,false,\"that\u2019s more than Tarn takes in one call (40 MB)\"]");
  EXPECT_EQ(pagebridge::message(msg(pagebridge::kMessageLimit).replace(10, 1, "M"), "N", hs), std::nullopt);  // another nonce
  EXPECT_EQ(seen, 0u);
  std::string js = pagebridge::script(hs, "N", "c", "", pagebridge::settleBy::reply);
  EXPECT_NE(js.find("text.length > " + std::to_string(pagebridge::kMessageLimit)), std::string::npos);
}

// Settled by the message's reply or by a message back: the same calls give
// the answer's text, and no settling script is defined.
TEST(PageBridge, RepliesCarryTheOutcome) {
  pagebridge::handlers hs{
      {"hv_echo", [](const std::string& args) -> std::expected<std::string, std::string> { return args; }},
      {"hv_fail", [](const std::string&) -> std::expected<std::string, std::string> {
         return std::unexpected(std::string("no \"luck\""));
       }},
  };
  struct {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"nonce":"N","id":7,"name":"hv_echo","args":[1,"a"]})", R"([true,[1,"a"]])"},
      {R"({"nonce":"N","id":8,"name":"hv_fail","args":[]})", R"([false,"no \"luck\""])"},
      {R"({"nonce":"N","id":9,"name":"hv_nope"})", R"([false,"no page function named hv_nope"])"},
      {R"({"nonce":"other","id":1,"name":"hv_echo","args":[]})", std::nullopt},
      {R"({"nonce":"N","id":3,"name":"hv_echo","args":[")" + std::string(pagebridge::kMessageLimit, 'A') + "\"]}",
       "[false,\"that\u2019s more than Tarn takes in one call (40 MB)\"]"},
  };
  for (auto& c : cases) EXPECT_EQ(pagebridge::reply(c.text, "N", hs), c.want) << c.text.substr(0, 80);
  std::string js = pagebridge::script(hs, "N", "c", "", pagebridge::settleBy::reply);
  EXPECT_NE(js.find("ch.postMessage(text).then("), std::string::npos) << js;
  EXPECT_EQ(js.find("__heronSettle"), std::string::npos);
  EXPECT_NE(js.find("text.length > " + std::to_string(pagebridge::kMessageLimit)), std::string::npos);

  // Settled by a message back on the channel: the call's id goes first.
  EXPECT_EQ(pagebridge::message(cases[0].text, "N", hs), R"([7,true,[1,"a"]])");
  EXPECT_EQ(pagebridge::message(cases[1].text, "N", hs), R"([8,false,"no \"luck\""])");
  EXPECT_EQ(pagebridge::message(cases[3].text, "N", hs), std::nullopt);
  js = pagebridge::script(hs, "N", "c", "", pagebridge::settleBy::message);
  EXPECT_NE(js.find("ch.addEventListener('message'"), std::string::npos) << js;
  EXPECT_EQ(js.find("__heronSettle"), std::string::npos);
}

}  // namespace heron
