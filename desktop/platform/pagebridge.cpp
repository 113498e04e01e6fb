#include "platform/pagebridge.h"

#include "core/jsonutil.h"

namespace heron::pagebridge {

namespace {

std::string jsonText(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string settle(int64_t id, bool ok, const std::string& valueJson) {
  return "window.__heronSettle(" + std::to_string(id) + "," + (ok ? "true" : "false") + "," + valueJson + ")";
}

}  // namespace

std::string script(const handlers& hs, const std::string& nonce, const std::string& channel,
                   const std::string& skipIf) {
  json names = json::array();
  for (auto& [n, fn] : hs) names.push_back(n);
  return "(function(){\n" + (skipIf.empty() ? std::string() : "if (" + skipIf + ") return;\n") +
         "const ch = " + channel + ", nonce = '" + nonce + "';\n"
         "const pending = new Map(); let next = 0;\n"
         "Object.defineProperty(window, '__heronSettle', {value: function(id, ok, v) {\n"
         "  const p = pending.get(id); if (!p) return; pending.delete(id);\n"
         "  if (ok) p.resolve(v); else p.reject(new Error(v));\n"
         "}});\n"
         "for (const name of " + jsonText(names) + ") {\n"
         "  window[name] = (...args) => new Promise((resolve, reject) => {\n"
         "    const id = ++next; pending.set(id, {resolve, reject});\n"
         "    try { ch.postMessage(JSON.stringify({nonce, id, name, args})); }\n"
         "    catch (e) { pending.delete(id); reject(e); }\n"
         "  });\n"
         "}\n"
         "})();\n";
}

std::optional<std::string> answer(const std::string& text, const std::string& nonce, const handlers& hs) {
  json msg = parseJson(text);
  if (!msg.is_object() || msg.value("nonce", json()) != nonce) return std::nullopt;
  json idv = msg.value("id", json());
  if (!idv.is_number_integer()) return std::nullopt;
  int64_t id = idv.get<int64_t>();
  json namev = msg.value("name", json());
  std::string name = namev.is_string() ? namev.get<std::string>() : "";
  json args = msg.value("args", json::array());
  if (!args.is_array()) args = json::array();
  const windowHost::handler* fn = hs.find(name);
  if (!fn || !*fn) return settle(id, false, jsonText("no page function named " + name));
  auto r = (*fn)(args.dump());
  if (r) return settle(id, true, *r);
  return settle(id, false, jsonText(r.error()));
}

}  // namespace heron::pagebridge
