#pragma once
// The tunnel's description, handed to the service as tunnel-spec.json.
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/jsonutil.h"
#include "core/records.h"

namespace heron {

struct tunnelSpec {
  std::string Server;
  std::string City;
  std::string Priv;
  std::string PeerPub;
  std::string Endpoint;
  int64_t Port = 0;
  std::string Address;
  std::vector<std::string> DNS;
  int64_t MTU = 0;
  std::vector<std::string> Allowed;
  bool Keepalive = false;
  bool operator==(const tunnelSpec&) const = default;
};
// The tunnel MTUs the dashboard offers, and the only ones the service takes.
inline constexpr int64_t kMinMTU = 1280, kMaxMTU = 1420;

ojson toJson(const tunnelSpec& s);
// Strict: wrong types, invalid JSON, a member named twice, control characters
// in any text, a port outside 1..65535 or an MTU outside kMinMTU..kMaxMTU give
// an error text fit for the user, naming the member but never its value.
std::expected<tunnelSpec, std::string> parseSpec(std::string_view text);
// Replaces the file at path with the record, owner-only (0600), through the
// folder's handle: links planted at the file or its temporary name are
// replaced, never followed.
Error writeSpec(const tunnelSpec& s, const std::filesystem::path& path);

inline constexpr const char* kPublicOnly =
    "0.0.0.0/5, 8.0.0.0/7, 11.0.0.0/8, 12.0.0.0/6, 16.0.0.0/4, 32.0.0.0/3, 64.0.0.0/2, "
    "128.0.0.0/3, 160.0.0.0/5, 168.0.0.0/6, 172.0.0.0/12, 172.32.0.0/11, 172.64.0.0/10, "
    "172.128.0.0/9, 173.0.0.0/8, 174.0.0.0/7, 176.0.0.0/4, 192.0.0.0/9, 192.128.0.0/11, "
    "192.160.0.0/13, 192.169.0.0/16, 192.170.0.0/15, 192.172.0.0/14, 192.176.0.0/12, "
    "192.192.0.0/10, 193.0.0.0/8, 194.0.0.0/7, 196.0.0.0/6, 200.0.0.0/5, 208.0.0.0/4, "
    "10.66.0.1/32, ::/0";

// level -> resolver text.
const std::vector<std::pair<std::string, std::string>>& dnsPresets();
// Splits on commas, trims, drops empties.
std::vector<std::string> splitList(std::string_view text);
// The map's string value for key, trimmed, when not empty; else def.
std::string str(const json& m, const std::string& key, const std::string& def);
// Effective resolver text and level name; call with the state lock held.
std::pair<std::string, std::string> effDNS();
// Takes the state lock itself.
tunnelSpec specFor(server s);

}  // namespace heron
