#pragma once
#include <string_view>

namespace heron {

// White space as the C locale knows it: space, \t, \n, \v, \f, \r.
inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// t without the white space at either end.
inline std::string_view trimSpace(std::string_view t) {
  while (!t.empty() && isSpace(t.front())) t.remove_prefix(1);
  while (!t.empty() && isSpace(t.back())) t.remove_suffix(1);
  return t;
}

}  // namespace heron
