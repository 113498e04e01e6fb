#include "tunnel/spec.h"

#include <cmath>

#include "core/text.h"
#include "core/state.h"
#include "core/strictjson.h"
#include "platform/sys.h"

namespace heron {

ojson toJson(const tunnelSpec& s) {
  ojson j;
  j["server"] = s.Server;
  j["city"] = s.City;
  j["priv"] = s.Priv;
  j["peerPub"] = s.PeerPub;
  j["endpoint"] = s.Endpoint;
  j["port"] = s.Port;
  j["address"] = s.Address;
  j["dns"] = s.DNS;
  j["mtu"] = s.MTU;
  j["allowed"] = s.Allowed;
  j["keepalive"] = s.Keepalive;
  return j;
}

namespace {

// C0, DEL and C1 controls: none belongs in a name, key or address, and a NUL
// would cut the text short wherever it reaches the system.
bool hasControl(std::string_view t) {
  for (size_t i = 0; i < t.size(); i++) {
    auto c = static_cast<unsigned char>(t[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(t[i + 1]) <= 0x9f)
      return true;
  }
  return false;
}

}  // namespace

std::expected<tunnelSpec, std::string> parseSpec(std::string_view text) {
  json j;
  std::string err;
  if (!parseStrict(text, j, err)) return std::unexpected(err);
  tunnelSpec s;
  strictObj o(j);
  o.get("server", s.Server);
  o.get("city", s.City);
  o.get("priv", s.Priv);
  o.get("peerPub", s.PeerPub);
  o.get("endpoint", s.Endpoint);
  o.get("port", s.Port);
  o.get("address", s.Address);
  o.get("dns", s.DNS);
  o.get("mtu", s.MTU);
  o.get("allowed", s.Allowed);
  o.get("keepalive", s.Keepalive);
  if (!o.ok()) return std::unexpected(o.err());

  // Texts name the member, never its value: the key is in the same file.
  const std::pair<const char*, const std::string*> texts[] = {
      {"server", &s.Server},   {"city", &s.City},         {"priv", &s.Priv},
      {"peerPub", &s.PeerPub}, {"endpoint", &s.Endpoint}, {"address", &s.Address},
  };
  for (auto& [k, v] : texts)
    if (hasControl(*v)) return std::unexpected(std::string("\"") + k + "\": holds a control character");
  for (auto& [k, list] : {std::pair{"dns", &s.DNS}, std::pair{"allowed", &s.Allowed}})
    for (auto& v : *list)
      if (hasControl(v)) return std::unexpected(std::string("\"") + k + "\": an entry holds a control character");
  // Absent counts as zero, so both must be given.
  if (s.Port < 1 || s.Port > 65535) return std::unexpected(std::string("\"port\": must be from 1 to 65535"));
  if (s.MTU < kMinMTU || s.MTU > kMaxMTU) return std::unexpected(std::string("\"mtu\": must be from 1280 to 1420"));
  return s;
}

Error writeSpec(const tunnelSpec& s, const std::filesystem::path& path) {
  // The folder may be one the user can write: one handle, a temporary file
  // made fresh (never one planted there) and renamed over, so no link can
  // turn the write onto another file, the service never reads half a file
  // and the key never sits in an older file with looser permissions.
  auto dir = sys::folder::open(path.parent_path());
  if (!dir) return dir.error();
  auto u = path.filename().u8string();
  return dir->replace(std::string(u.begin(), u.end()), dumpCompact(toJson(s)), ".tmp", 0600);
}

const std::vector<std::pair<std::string, std::string>>& dnsPresets() {
  static const std::vector<std::pair<std::string, std::string>> presets = {
      {"none", "1.1.1.1, 1.0.0.1"},
      {"malware", "9.9.9.9, 149.112.112.112"},
      {"ads", "94.140.14.14, 94.140.15.15"},
  };
  return presets;
}

namespace {

const json* member(const json& m, const char* key) {
  if (!m.is_object()) return nullptr;
  auto it = m.find(key);
  return it == m.end() ? nullptr : &*it;
}
}  // namespace

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    auto piece = trimSpace(text.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

std::string str(const json& m, const std::string& key, const std::string& def) {
  const json* v = member(m, key.c_str());
  if (!v || !v->is_string()) return def;
  auto t = trimSpace(v->get_ref<const std::string&>());
  return t.empty() ? def : std::string(t);
}

std::pair<std::string, std::string> effDNS() {
  auto& a = A();
  const std::string& block = a.sv.Settings.Block;
  for (auto& [level, text] : dnsPresets())
    if (level == block) return {text, level};

  std::string text = str(a.prefs, "dns", "1.1.1.1, 1.0.0.1");
  if (text == "custom") text = str(a.prefs, "dnsCustom", "1.1.1.1");
  std::string level = "none";
  if (text.find("94.140.") != std::string::npos) level = "ads";
  else if (text.find("9.9.9.9") != std::string::npos || text.find("1.1.1.2") != std::string::npos) level = "malware";
  return {text, level};
}

tunnelSpec specFor(server s) {
  auto& a = A();
  std::lock_guard l(a.mu);

  tunnelSpec t;
  t.DNS = splitList(effDNS().first);

  t.MTU = kMaxMTU;
  if (const json* m = member(a.prefs, "mtu"); m && m->is_number()) {
    double v = m->get<double>();
    // NaN fails both comparisons and falls back too.
    if (v >= kMinMTU && v <= kMaxMTU) t.MTU = static_cast<int64_t>(std::trunc(v));
  }

  bool local = false;
  const std::string& ln = a.sv.Settings.LocalNet;
  if (ln == "on") local = true;
  else if (ln == "off") local = false;
  else if (const json* lan = member(a.prefs, "lan"); lan && lan->is_boolean()) local = lan->get<bool>();
  t.Allowed = splitList(local ? kPublicOnly : "0.0.0.0/0, ::/0");

  t.Keepalive = true;
  if (const json* k = member(a.prefs, "keepalive"); k && k->is_boolean()) t.Keepalive = k->get<bool>();

  t.Server = std::move(s.ID);
  t.City = std::move(s.City);
  t.PeerPub = std::move(s.Pubkey);
  t.Endpoint = std::move(s.Endpoint);
  t.Port = s.Port;
  t.Priv = a.sv.Priv;
  t.Address = a.sv.DeviceIP;
  return t;
}

}  // namespace heron
