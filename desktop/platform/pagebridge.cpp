#include "platform/pagebridge.h"

#include "core/jsonutil.h"

namespace heron::pagebridge {

namespace {

std::string jsonText(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

struct outcome {
  int64_t id;
  bool ok;
  std::string valueJson;
};

std::optional<outcome> run(const std::string& text, const std::string& nonce, const handlers& hs) {
  if (text.size() > kMessageLimit) {
    // Not parsed: the script writes nonce and id first, so the refusal can
    // still settle the call.
    std::string_view head = std::string_view(text).substr(0, 256);
    std::string mark = "{\"nonce\":" + jsonText(nonce) + ",\"id\":";
    if (!head.starts_with(mark)) return std::nullopt;
    int64_t id = 0;
    size_t i = mark.size(), digits = 0;
    for (; i < head.size() && head[i] >= '0' && head[i] <= '9' && digits < 15; i++, digits++) id = id * 10 + (head[i] - '0');
    if (digits == 0 || i >= head.size() || head[i] != ',') return std::nullopt;
    return outcome{id, false, jsonText(kTooLargeCall)};
  }
  json msg = parseJson(text);
  if (!msg.is_object() || msg.value("nonce", json()) != nonce) return std::nullopt;
  json idv = msg.value("id", json());
  if (!idv.is_number_integer()) return std::nullopt;
  int64_t id = idv.get<int64_t>();
  json namev = msg.value("name", json());
  std::string name = namev.is_string() ? namev.get<std::string>() : "";
  json args = json::array();
  if (auto a = msg.find("args"); a != msg.end() && a->is_array()) args = std::move(*a);
  msg = nullptr;
  const windowHost::handler* fn = hs.find(name);
  if (!fn || !*fn) return outcome{id, false, jsonText("no page function named " + name)};
  std::string argsText = args.dump();
  args = nullptr;
  auto r = (*fn)(argsText);
  if (r) return outcome{id, true, std::move(*r)};
  return outcome{id, false, jsonText(r.error())};
}

}  // namespace

std::string script(const handlers& hs, const std::string& nonce, const std::string& channel,
                   const std::string& skipIf, settleBy how) {
  json names = json::array();
  for (auto& [n, fn] : hs) names.push_back(n);
  std::string settler, send = "ch.postMessage(text);";
  switch (how) {
    case settleBy::reply:
      send = "ch.postMessage(text).then(r => { const [ok, v] = JSON.parse(r); settle(id, ok, v); },\n"
             "        e => settle(id, false, e instanceof Error ? e.message : String(e)));";
      break;
    case settleBy::message:
      // Only the host posts on the channel; what is not [id, ok, value] is no answer.
      settler = "ch.addEventListener('message', e => {\n"
                "  if (typeof e.data !== 'string') return;\n"
                "  let m; try { m = JSON.parse(e.data); } catch (err) { return; }\n"
                "  if (Array.isArray(m) && m.length === 3) settle(m[0], m[1], m[2]);\n"
                "});\n";
      break;
  }
  return "(function(){\n" + (skipIf.empty() ? std::string() : "if (" + skipIf + ") return;\n") +
         "const ch = " + channel + ", nonce = '" + nonce + "';\n"
         "const pending = new Map(); let next = 0;\n"
         "const settle = function(id, ok, v) {\n"
         "  const p = pending.get(id); if (!p) return; pending.delete(id);\n"
         "  if (ok) p.resolve(v); else p.reject(new Error(v));\n"
         "};\n" + settler +
         "for (const name of " + jsonText(names) + ") {\n"
         "  window[name] = (...args) => new Promise((resolve, reject) => {\n"
         "    const id = ++next; pending.set(id, {resolve, reject});\n"
         "    try {\n"
         "      const text = JSON.stringify({nonce, id, name, args});\n"
         "      if (text.length > " + std::to_string(kMessageLimit) + ") throw new Error(" + jsonText(kTooLargeCall) + ");\n"
         "      " + send + "\n"
         "    }\n"
         "    catch (e) { pending.delete(id); reject(e); }\n"
         "  });\n"
         "}\n"
         "})();\n";
}

std::optional<std::string> message(const std::string& text, const std::string& nonce, const handlers& hs) {
  auto o = run(text, nonce, hs);
  if (!o) return std::nullopt;
  return "[" + std::to_string(o->id) + (o->ok ? ",true," : ",false,") + o->valueJson + "]";
}

std::optional<std::string> reply(const std::string& text, const std::string& nonce, const handlers& hs) {
  auto o = run(text, nonce, hs);
  if (!o) return std::nullopt;
  return std::string(o->ok ? "[true," : "[false,") + o->valueJson + "]";
}

}  // namespace heron::pagebridge
