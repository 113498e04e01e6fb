/*
 * Converts between address text and the 16-byte ipAddr. parseIP treats any text with a colon as
 * IPv6 and everything else as IPv4. parse6 collects hex groups before and after a single "::" and
 * hands a dotted tail to parse4, and parsePrefix adds a "/bits" suffix on top of parseIP. text()
 * goes the other way: dotted decimal for IPv4, lowercase hex groups for IPv6 with the longest zero
 * run shortened.
 */
#include "core/ipaddr.h"

#include <cstdio>
#include <vector>

namespace heron {

bool ipAddr::unspecified() const {
  // Only the bytes of the address's own family count; for IPv4 the other twelve are ignored.
  size_t n = v6 ? 16 : 4;
  for (size_t i = 0; i < n; i++)
    if (b[i]) return false;
  return true;
}

std::string ipAddr::text() const {
  char buf[64];
  if (!v6) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
  }
  // Longest run of zero groups becomes "::".
  uint16_t g[8];
  for (int i = 0; i < 8; i++) g[i] = uint16_t(b[2 * i] << 8 | b[2 * i + 1]);
  int bestAt = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i]) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && !g[j]) j++;
    // A lone zero group stays "0", and only a strictly longer run replaces the best, so ties keep
    // the earlier one: 1:0:0:2:0:0:3:4 prints as "1::2:0:0:3:4".
    if (j - i > bestLen && j - i > 1) bestAt = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; i++) {
    if (i == bestAt) {
      out += "::";
      // Skips the rest of the run; after the loop's i++ the next group follows "::" with no extra
      // colon, since the separator check sees a trailing ':'.
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

static bool parse4(std::string_view s, uint8_t* out) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + unsigned(s[i] - '0');
      // Checked digit by digit, so a long run like "99999" fails before v can overflow.
      if (v > 255) return false;
      i++;
    }
    // "0" passes but "01" fails.
    if (i - start > 1 && s[start] == '0') return false;
    out[part++] = uint8_t(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      i++;
    }
  }
  // Text left after the fourth part, as in "1.2.3.4.5", fails the parse.
  return i == s.size();
}

static int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

static bool parse6(std::string_view s, uint8_t* out) {
  std::vector<uint16_t> head, tail;
  bool gap = false;
  std::vector<uint16_t>* cur = &head;
  size_t i = 0;
  // A leading "::" opens the gap at once; a single leading colon, as in ":1", is rejected.
  if (s.substr(0, 2) == "::") {
    gap = true;
    cur = &tail;
    i = 2;
  } else if (!s.empty() && s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    // An IPv4 tail ends the text.
    size_t dot = s.find('.', i);
    size_t colon = s.find(':', i);
    if (dot != std::string_view::npos && (colon == std::string_view::npos || dot < colon)) {
      uint8_t v4[4];
      if (!parse4(s.substr(i), v4)) return false;
      cur->push_back(uint16_t(v4[0] << 8 | v4[1]));
      cur->push_back(uint16_t(v4[2] << 8 | v4[3]));
      i = s.size();
      break;
    }
    unsigned v = 0;
    size_t n = 0;
    while (i < s.size() && hexval(s[i]) >= 0) {
      v = v * 16 + unsigned(hexval(s[i]));
      i++;
      // More than four hex digits, as in "12345::", fail.
      if (++n > 4) return false;
    }
    if (n == 0) return false;
    cur->push_back(uint16_t(v));
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    i++;
    // A second colon marks the gap. A second gap fails, and so does a lone trailing colon as in
    // "1:".
    if (i < s.size() && s[i] == ':') {
      if (gap) return false;
      gap = true;
      cur = &tail;
      i++;
    } else if (i == s.size()) {
      return false;
    }
  }
  size_t total = head.size() + tail.size();
  // A gap must stand for at least one zero group, so at most seven groups may be given with one;
  // without a gap there must be exactly eight.
  if (gap ? total > 7 : total != 8) return false;
  std::vector<uint16_t> all = head;
  // Zeros fill the gap: "2001:db8::1" has head {2001, db8} and tail {1}, so the head is padded to
  // seven groups and the tail goes last.
  all.resize(8 - tail.size(), 0);
  all.insert(all.end(), tail.begin(), tail.end());
  for (int k = 0; k < 8; k++) {
    out[2 * k] = uint8_t(all[k] >> 8);
    out[2 * k + 1] = uint8_t(all[k]);
  }
  return true;
}

std::optional<ipAddr> parseIP(std::string_view s) {
  ipAddr a;
  if (s.find(':') != std::string_view::npos) {
    a.v6 = true;
    if (!parse6(s, a.b.data())) return std::nullopt;
    return a;
  }
  if (!parse4(s, a.b.data())) return std::nullopt;
  return a;
}

std::optional<ipPrefix> parsePrefix(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto a = parseIP(s.substr(0, slash));
  if (!a) return std::nullopt;
  auto bits = s.substr(slash + 1);
  // One to three digits. A leading zero fails below, and so does a value past 32 or 128 for the
  // family.
  if (bits.empty() || bits.size() > 3) return std::nullopt;
  int v = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (bits.size() > 1 && bits[0] == '0') return std::nullopt;
  if (v > (a->v6 ? 128 : 32)) return std::nullopt;
  return ipPrefix{*a, v};
}

}  // namespace heron
