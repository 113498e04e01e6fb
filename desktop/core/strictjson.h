#pragma once
// Typed decoding for the files our own processes exchange: a member of the
// wrong type is an error naming it; absent or null members keep their zero
// value; unknown members are ignored. Decoding goes on after an error so the
// caller can still use what was well formed.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <set>
#include <type_traits>
#include <string>
#include <string_view>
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

namespace strictParse {

// The library's own document builder, but a member name given twice in one
// object is refused (the library would keep the last one silently), and a
// syntax error or a number too large for a double stops the parse with its
// place noted instead of throwing.
class builder : public nlohmann::detail::json_sax_dom_parser<json> {
  using base = nlohmann::detail::json_sax_dom_parser<json>;

 public:
  enum class problem { none, syntax, number, repeated };

  explicit builder(json& root) : base(root, false) {}
  bool start_object(std::size_t n) {
    names_.emplace_back();
    return base::start_object(n);
  }
  bool end_object() {
    names_.pop_back();
    return base::end_object();
  }
  bool key(std::string& k) {
    // An ordered set: a hostile file cannot make every name collide.
    if (!names_.back().insert(k).second) {
      found = problem::repeated;
      return false;
    }
    return base::key(k);
  }
  template <class E>
  bool parse_error(std::size_t at, const std::string&, const E&) {
    found = std::is_same_v<E, json::out_of_range> ? problem::number : problem::syntax;
    where = at;
    return false;
  }

  problem found = problem::none;
  std::size_t where = 0;

 private:
  std::vector<std::set<std::string>> names_;
};

// "line L, column C" of the character before the library's 1-based count.
inline std::string place(std::string_view text, std::size_t byte) {
  size_t at = std::min<size_t>(byte > 0 ? byte - 1 : 0, text.size());
  size_t line = 1, column = 1;
  for (size_t i = 0; i < at; i++) {
    if (text[i] == '\n') {
      line++;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      column++;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace strictParse

// Parses text as JSON and never throws. On an error says what and where (line
// and column) but quotes nothing of the text. A member name given twice in
// any object is an error.
inline bool parseStrict(std::string_view text, json& out, std::string& err) {
  using strictParse::builder;
  try {
    json j;
    builder b(j);
    if (json::sax_parse(text.begin(), text.end(), &b)) {
      out = std::move(j);
      return true;
    }
    switch (b.found) {
      case builder::problem::repeated:
        err = "the file isn\u2019t valid: it names one member twice";
        break;
      case builder::problem::number:
        err = "the file isn\u2019t valid JSON: a number is too large (" + strictParse::place(text, b.where) + ")";
        break;
      default:
        // The library counts the end of the text as one more character.
        err = b.where > text.size()
                  ? "the file isn\u2019t valid JSON: it ends too soon (" + strictParse::place(text, b.where) + ")"
                  : "the file isn\u2019t valid JSON (" + strictParse::place(text, b.where) + ")";
    }
  } catch (const std::bad_alloc&) {
    err = "the file is too large to read";
  } catch (...) {
    err = "the file isn\u2019t valid JSON";
  }
  return false;
}

// Compact text of a record; invalid UTF-8 is replaced rather than thrown on.
inline std::string dumpCompact(const ojson& j) {
  return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace heron
