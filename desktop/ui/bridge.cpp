#include "ui/bridge.h"

#include <cmath>
#include <memory>

#include "api/refresh.h"
#include "api/signin.h"
#include "assistant/chat.h"
#include "assistant/link.h"
#include "assistant/sandbox.h"
#include "connection/connect.h"
#include "connection/pause.h"
#include "connection/wifi.h"
#include "core/account.h"
#include "core/state.h"
#include "core/tasks.h"
#include "measure/sessions.h"
#include "measure/speed.h"
#include "tunnel/beat.h"
#include "ui/settings.h"

namespace heron {

view snapshot() {
  auto& a = A();
  std::lock_guard l(a.mu);
  view v = a.st;  // lists are shared pointers to published, unchanging data
  auto [hb, live] = readBeat();
  // Connected is what the heartbeat says now, not what the last refresh saw:
  // live, and past its first handshake.
  v.Connected = live && hb.HS != 0;
  if (!v.Connected) v.Verified = false;
  if (live) {
    v.RX = hb.RX;
    v.TX = hb.TX;
    v.Beat = hb.Beat;
    v.Handshake = hb.HS;
  }
  v.Sessions = std::make_shared<const std::vector<session>>(a.history);
  if (a.st.Pings) v.Pings = std::make_shared<const std::map<std::string, int64_t>>(*a.st.Pings);
  return v;
}

namespace {

std::string s(const json& args, size_t i) { return args[i].get<std::string>(); }

ojson task(std::function<void()> fn) {
  runTask(std::move(fn));
  return true;
}

void pick(const std::string& id) {
  auto& a = A();
  {
    std::lock_guard l(a.mu);
    a.sv.Server = id;
    a.st.Server = id;
  }
  save();
}

std::vector<boundFn> makeTable() {
  using K = argKind;
  // Binding order is the page contract; work that a later build adds
  // registers here beside the others.
  return {
      {"hv_state", {}, [](const json&) { return toJson(snapshot()); }},
      {"hv_chat", {K::text}, [](const json& a) { return task([m = s(a, 0)] { chatSend(m); }); }},
      {"hv_sandbox", {K::text, K::text}, [](json& a) {
         // The file's text is moved, not copied: it may be 35 MB.
         return task([n = s(a, 0), b = std::move(a[1].get_ref<std::string&>())]() mutable {
           sandboxSubmit(std::move(n), std::move(b));
         });
       }},
      {"hv_sbsearch", {K::text}, [](const json& a) { return task([q = s(a, 0)] { sandboxSearch(q); }); }},
      {"hv_sbopen", {K::text, K::text, K::text}, [](const json& a) {
         return task([j = s(a, 0), h = s(a, 1), n = s(a, 2)] { sandboxOpen(j, h, n); });
       }},
      {"hv_sbquota", {}, [](const json&) { return task([] { loadSandboxQuota(); }); }},
      {"hv_credits", {}, [](const json&) { return task([] { loadCredits(); }); }},
      {"hv_chatclear", {}, [](const json&) {
         chatClear();
         return ojson(true);
       }},
      {"hv_link", {K::text}, [](const json& a) { return task([u = s(a, 0)] { checkLink(u); }); }},
      {"hv_clear", {}, [](const json&) {
         clearHistory();
         return ojson(true);
       }},
      {"hv_pause", {K::whole}, [](const json& a) {
         int64_t minutes = a[0].is_number_integer() ? a[0].get<int64_t>() : int64_t(a[0].get<double>());
         return task([minutes] { doPause(minutes); });
       }},
      {"hv_speedtest", {}, [](const json&) { return task([] { doSpeedTest(); }); }},
      {"hv_homewifi", {K::flag}, [](const json& a) {
         setHomeWifi(a[0].get<bool>());
         return ojson(true);
       }},
      {"hv_setting", {K::text, K::text}, [](const json& a) {
         setSetting(s(a, 0), s(a, 1));
         return ojson(true);
       }},
      {"hv_login", {K::text, K::text},
       [](const json& a) { return task([e = s(a, 0), p = s(a, 1)] { doLogin(e, p); }); }},
      {"hv_connect", {K::text}, [](const json& a) { return task([w = s(a, 0)] { doConnect(w); }); }},
      {"hv_disconnect", {}, [](const json&) { return task([] { doDisconnect(); }); }},
      {"hv_logout", {}, [](const json&) { return task([] { doLogout(); }); }},
      {"hv_pick", {K::text}, [](const json& a) {
         pick(s(a, 0));
         return ojson(true);
       }},
      {"hv_refresh", {}, [](const json&) {
         A().kick.send();
         return ojson(true);
       }},
      {"hv_open", {K::text}, [](const json& a) {
         openURL(s(a, 0));
         return ojson(true);
       }},
  };
}

bool fits(const json& v, argKind k) {
  switch (k) {
    case argKind::text:
      return v.is_string();
    case argKind::flag:
      return v.is_boolean();
    case argKind::whole:
      if (v.is_number_integer()) return true;
      if (v.is_number_float()) {
        double d = v.get<double>();
        return std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15;
      }
      return false;
  }
  return false;
}

}  // namespace

const std::vector<boundFn>& boundFunctions() {
  static const std::vector<boundFn> table = makeTable();
  return table;
}

const boundFn* findBound(const std::string& name) {
  for (auto& f : boundFunctions())
    if (f.name == name) return &f;
  return nullptr;
}

std::expected<ojson, std::string> callBound(const std::string& name, const json& args) {
  return callBound(name, json(args));
}

std::expected<ojson, std::string> callBound(const std::string& name, json&& args) {
  return callIn(boundFunctions(), name, std::move(args));
}

std::expected<ojson, std::string> callIn(const std::vector<boundFn>& table, const std::string& name,
                                         const json& args) {
  return callIn(table, name, json(args));
}

std::expected<ojson, std::string> callIn(const std::vector<boundFn>& table, const std::string& name, json&& args) {
  const boundFn* f = nullptr;
  for (auto& g : table)
    if (g.name == name) f = &g;
  if (!f) return std::unexpected("no page function named " + name);
  if (!args.is_array()) return std::unexpected(std::string("the arguments must be a JSON array"));
  if (args.size() != f->args.size())
    return std::unexpected(name + " takes " + std::to_string(f->args.size()) + " argument(s), got " +
                           std::to_string(args.size()));
  for (size_t i = 0; i < args.size(); i++)
    if (!fits(args[i], f->args[i])) return std::unexpected(name + ": argument " + std::to_string(i + 1) + " has the wrong type");
  return f->fn(args);
}

}  // namespace heron
