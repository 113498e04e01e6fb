#include "tunnel/wireguard/allowedips.h"

#include <algorithm>

namespace heron::wg {

namespace {

uint64_t maskOf(int bits) { return bits <= 0 ? 0 : bits >= 64 ? ~uint64_t(0) : ~uint64_t(0) << (64 - bits); }

}  // namespace

ipPrefix masked(const ipPrefix& p) {
  ipPrefix m = p;
  int n = p.addr.v6 ? 16 : 4;
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(p.bits - 8 * i, 0, 8);
    m.addr.b[i] = i < n ? uint8_t(p.addr.b[i] & (0xff00 >> keep)) : 0;
  }
  return m;
}

std::string addrText(const ipAddr& a) {
  if (a.v6) {
    bool mapped = a.b[10] == 0xff && a.b[11] == 0xff;
    for (int i = 0; i < 10; ++i) mapped = mapped && a.b[i] == 0;
    if (mapped) return "::ffff:" + std::to_string(a.b[12]) + "." + std::to_string(a.b[13]) + "." +
                       std::to_string(a.b[14]) + "." + std::to_string(a.b[15]);
  }
  return a.text();
}

std::string prefixText(const ipPrefix& p) { return addrText(p.addr) + "/" + std::to_string(p.bits); }

allowedIPs::k128 allowedIPs::keyOf(const uint8_t* a, bool v6) {
  k128 k{0, 0};
  if (!v6) {
    k.hi = uint64_t(a[0]) << 56 | uint64_t(a[1]) << 48 | uint64_t(a[2]) << 40 | uint64_t(a[3]) << 32;
    return k;
  }
  for (int i = 0; i < 8; ++i) k.hi = k.hi << 8 | a[i];
  for (int i = 8; i < 16; ++i) k.lo = k.lo << 8 | a[i];
  return k;
}

void allowedIPs::insert(const ipPrefix& p, uint32_t value) {
  auto& levels = p.addr.v6 ? v6_ : v4_;
  auto it = std::find_if(levels.begin(), levels.end(), [&](const level& l) { return l.bits == p.bits; });
  if (it == levels.end()) {
    level l{p.bits, maskOf(p.bits), maskOf(p.bits - 64), {}};
    it = levels.insert(std::upper_bound(levels.begin(), levels.end(), p.bits,
                                        [](int b, const level& x) { return b > x.bits; }),
                       std::move(l));
  }
  k128 k = keyOf(p.addr.b.data(), p.addr.v6);
  k.hi &= it->maskHi;
  k.lo &= it->maskLo;
  it->m[k] = value;
}

std::optional<uint32_t> allowedIPs::lookup(const uint8_t* addr, bool v6) const {
  k128 k = keyOf(addr, v6);
  for (auto& l : v6 ? v6_ : v4_) {
    auto f = l.m.find(k128{k.hi & l.maskHi, k.lo & l.maskLo});
    if (f != l.m.end()) return f->second;
  }
  return std::nullopt;
}

void allowedIPs::clear() {
  v4_.clear();
  v6_.clear();
}

}  // namespace heron::wg
