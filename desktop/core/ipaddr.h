#pragma once
// Address and prefix text parsing, the same on both systems.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace heron {

struct ipAddr {
  bool v6 = false;
  std::array<uint8_t, 16> b{};  // IPv4 uses the first four bytes
  bool unspecified() const;
  std::string text() const;
  bool operator==(const ipAddr&) const = default;
};

// Dotted-quad IPv4 (no leading zeros beyond one digit, like Go) or IPv6 text
// (with an optional embedded IPv4 tail); no zones.
std::optional<ipAddr> parseIP(std::string_view s);

struct ipPrefix {
  ipAddr addr;
  int bits = 0;
};
// "address/bits"; bits within the family's range.
std::optional<ipPrefix> parsePrefix(std::string_view s);

}  // namespace heron
