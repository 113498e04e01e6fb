#include "assistant/chat.h"

#include <memory>
#include <vector>

#include "api/call.h"
#include "core/state.h"

namespace heron {

namespace {

shared<std::vector<chatEntry>> publish(const std::vector<chatEntry>& h) {
  return std::make_shared<const std::vector<chatEntry>>(h);
}

}  // namespace

void chatSend(const std::string& message) {
  auto& a = A();
  json msgs = json::array();
  {
    std::lock_guard l(a.mu);
    if (a.st.ChatBusy) return;
    a.chatHistory.push_back({"user", message});
    if (a.chatHistory.size() > kChatKeep)
      a.chatHistory.erase(a.chatHistory.begin(), a.chatHistory.end() - kChatKeep);
    a.st.ChatBusy = true;
    a.st.Chat = publish(a.chatHistory);
    for (auto& e : a.chatHistory) msgs.push_back({{"role", e.Role}, {"text", e.Text}});
  }

  json out;
  Error e = call("POST", "/api/pebble/chat", json{{"messages", std::move(msgs)}}, &out);
  std::string reply;
  if (!e) {
    auto r = out.is_object() ? out.find("reply") : out.end();
    if (!out.is_object() || (r != out.end() && !r->is_string() && !r->is_null()))
      e = Error("the assistant’s answer couldn’t be read");
    else if (r != out.end() && r->is_string())
      reply = r->get<std::string>();
  }

  std::lock_guard l(a.mu);
  if (e) {
    a.chatHistory.push_back({"error", e.text()});
  } else {
    a.chatHistory.push_back({"assistant", std::move(reply)});
    if (auto c = out.find("credits"); c != out.end() && c->is_object())
      a.st.Credits = std::make_shared<const ojson>(ojson(*c));
  }
  a.st.ChatBusy = false;
  a.st.Chat = publish(a.chatHistory);
}

void chatClear() {
  auto& a = A();
  std::lock_guard l(a.mu);
  a.chatHistory.clear();
  a.st.Chat = nullptr;
}

void loadCredits() {
  json out;
  if (call("GET", "/api/pebble/credits", std::nullopt, &out) || !out.is_object()) return;
  auto& a = A();
  std::lock_guard l(a.mu);
  a.st.Credits = std::make_shared<const ojson>(ojson(out));
}

}  // namespace heron
