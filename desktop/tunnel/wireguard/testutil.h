#pragma once
// Hex helpers for the device's tests.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace heron::wg::test {

inline std::vector<uint8_t> unhex(std::string_view h) {
  std::vector<uint8_t> out;
  auto v = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(v(h[i]) << 4 | v(h[i + 1])));
  return out;
}

inline std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
template <class C>
std::string hex(const C& c) {
  return hex(reinterpret_cast<const uint8_t*>(c.data()), c.size());
}

inline std::vector<uint8_t> seq(uint8_t from, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(from + i);
  return v;
}

}  // namespace heron::wg::test
