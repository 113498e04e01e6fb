#pragma once
// Lenient decoding into records: present members of the right type replace the
// field, absent or ill-typed members leave it, unknown members are ignored.
#include <cstdint>
#include <limits>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>
#include <nlohmann/json.hpp>

namespace heron {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

inline bool take(const json& j, const char* k, std::string& out) {
  auto it = j.find(k);
  if (it == j.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
inline bool take(const json& j, const char* k, bool& out) {
  auto it = j.find(k);
  if (it == j.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}
template <class I>
  requires std::is_integral_v<I> && (!std::is_same_v<I, bool>)
bool take(const json& j, const char* k, I& out) {
  auto it = j.find(k);
  if (it == j.end()) return false;
  // A number outside I is ill-typed, never cut down to fit.
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (!std::in_range<I>(v)) return false;
    out = I(v);
    return true;
  }
  if (!it->is_number_integer()) return false;
  int64_t v = it->get<int64_t>();
  if (!std::in_range<I>(v)) return false;
  out = I(v);
  return true;
}
inline bool take(const json& j, const char* k, double& out) {
  auto it = j.find(k);
  if (it == j.end() || !it->is_number()) return false;
  out = it->get<double>();
  return true;
}
inline bool take(const json& j, const char* k, std::vector<std::string>& out) {
  auto it = j.find(k);
  if (it == j.end()) return false;
  if (it->is_null()) {
    out.clear();
    return true;
  }
  if (!it->is_array()) return false;
  std::vector<std::string> v;
  for (auto& e : *it)
    if (e.is_string()) v.push_back(e.get<std::string>());
  out = std::move(v);
  return true;
}

// Parses text as JSON without throwing; discarded on a syntax error.
inline json parseJson(std::string_view text) {
  return json::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace heron
