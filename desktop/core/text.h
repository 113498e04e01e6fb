#pragma once
#include <cstdint>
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

// Whether t is well-formed UTF-8 (no overlong forms, surrogates or values
// beyond U+10FFFF).
inline bool validUtf8(std::string_view t) {
  for (size_t i = 0; i < t.size();) {
    auto b = uint8_t(t[i]);
    size_t n = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : 9;
    if (n == 9 || t.size() - i <= n) return false;  // a bad lead byte, or cut short
    uint32_t cp = n == 0 ? b : b & (0x3F >> n);
    for (size_t k = 1; k <= n; k++) {
      auto c = uint8_t(t[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace heron
