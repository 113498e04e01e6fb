#pragma once
// Allowed IPs: longest-prefix match from an address to a peer, for IPv4 and
// IPv6. One hash table per prefix length in use, searched from the longest;
// a device rarely has more than a few lengths, so a lookup is a few probes.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/ipaddr.h"

namespace heron::wg {

// The prefix with the bits past its length cleared.
ipPrefix masked(const ipPrefix& p);
// Text as the configuration protocol prints it ("10.0.0.0/8", "fd00::/64",
// "::ffff:1.2.3.4/128").
std::string prefixText(const ipPrefix& p);
std::string addrText(const ipAddr& a);

class allowedIPs {
 public:
  // Maps the (masked) prefix to value, replacing any earlier owner.
  void insert(const ipPrefix& p, uint32_t value);
  // The value of the longest prefix holding addr (4 or 16 bytes).
  std::optional<uint32_t> lookup(const uint8_t* addr, bool v6) const;
  void clear();

 private:
  struct k128 {
    uint64_t hi, lo;
    bool operator==(const k128&) const = default;
  };
  struct hashK {
    size_t operator()(const k128& k) const { return size_t(k.hi * 0x9e3779b97f4a7c15ull ^ k.lo * 0xc2b2ae3d27d4eb4full); }
  };
  struct level {
    int bits;
    uint64_t maskHi, maskLo;
    std::unordered_map<k128, uint32_t, hashK> m;
  };
  static k128 keyOf(const uint8_t* addr, bool v6);
  std::vector<level> v4_, v6_;  // longest first
};

}  // namespace heron::wg
