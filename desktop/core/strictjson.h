#pragma once
// Typed decoding for the files our own processes exchange: a member of the
// wrong type is an error naming it; absent or null members keep their zero
// value; unknown members are ignored. Decoding goes on after an error so the
// caller can still use what was well formed.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/jsonutil.h"

namespace heron {

class strictObj {
 public:
  explicit strictObj(const json& j) : j_(j) {
    if (!j.is_object()) err_ = std::string("expected an object, got ") + j.type_name();
  }

  void get(const char* k, std::string& out) {
    if (const json* v = find(k)) {
      if (v->is_string()) out = v->get<std::string>();
      else fail(k, "string", *v);
    }
  }
  void get(const char* k, bool& out) {
    if (const json* v = find(k)) {
      if (v->is_boolean()) out = v->get<bool>();
      else fail(k, "boolean", *v);
    }
  }
  void get(const char* k, int64_t& out) {
    const json* v = find(k);
    if (!v) return;
    if (v->is_number_unsigned()) {
      if (v->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) out = int64_t(v->get<uint64_t>());
      else fail(k, "integer", *v);
    } else if (v->is_number_integer()) {
      out = v->get<int64_t>();
    } else {
      fail(k, "integer", *v);
    }
  }
  void get(const char* k, std::vector<std::string>& out) {
    const json* v = find(k);
    if (!v) return;
    if (!v->is_array()) return fail(k, "list of strings", *v);
    std::vector<std::string> list;
    for (auto& e : *v) {
      if (!e.is_string()) return fail(k, "list of strings", e);
      list.push_back(e.get<std::string>());
    }
    out = std::move(list);
  }

  bool ok() const { return err_.empty(); }
  // The first problem found, empty when none.
  const std::string& err() const { return err_; }

 private:
  const json* find(const char* k) const {
    if (!j_.is_object()) return nullptr;
    auto it = j_.find(k);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // Names the member and the kinds, never the value: the text may reach a
  // reader who could not read the file itself.
  void fail(const char* k, const char* want, const json& got) {
    if (!err_.empty()) return;
    err_ = std::string("\"") + k + "\": expected " + want + ", got " + got.type_name();
  }

  const json& j_;
  std::string err_;
};

// Parses text as JSON; on a syntax error says where it is (line and column)
// but quotes nothing of the text.
inline bool parseStrict(std::string_view text, json& out, std::string& err) {
  try {
    out = json::parse(text.begin(), text.end());
    return true;
  } catch (const json::parse_error& e) {
    // The library's byte is one past the offending character, 1-based.
    size_t at = std::min<size_t>(e.byte > 0 ? e.byte - 1 : 0, text.size());
    size_t line = 1, column = 1;
    for (size_t i = 0; i < at; i++) {
      if (text[i] == '\n') {
        line++;
        column = 1;
      } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
        column++;
      }
    }
    err = at >= text.size() ? "the file isn\u2019t valid JSON: it ends too soon (line " + std::to_string(line) +
                                  ", column " + std::to_string(column) + ")"
                            : "the file isn\u2019t valid JSON (line " + std::to_string(line) + ", column " +
                                  std::to_string(column) + ")";
    return false;
  }
}

// Compact text of a record; invalid UTF-8 is replaced rather than thrown on.
inline std::string dumpCompact(const ojson& j) {
  return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace heron
