#pragma once
// The receive counter's sliding window (RFC 6479): a ring of 64-bit blocks
// whose newest block moves with the highest counter seen, so old blocks are
// cleared a word at a time and each check is O(1).
#include <cstdint>
#include <cstring>

namespace heron::wg {

class replayWindow {
 public:
  static constexpr unsigned kBlocks = 128;                       // 8192 bits in all
  static constexpr uint64_t kWindow = (kBlocks - 1) * 64;        // 8128 counters behind the newest

  // Whether ctr could be accepted: not beyond limit, not too old, not seen.
  // Changes nothing, so a packet can be checked before it is authenticated.
  bool fresh(uint64_t ctr, uint64_t limit) const {
    if (ctr >= limit) return false;
    if (!any_ || ctr > last_) return true;
    if (last_ - ctr > kWindow) return false;
    return !(ring_[(ctr >> 6) % kBlocks] >> (ctr & 63) & 1);
  }

  // Records ctr after its packet was authenticated; false when it must be
  // dropped after all (seen meanwhile, too old, beyond limit).
  bool mark(uint64_t ctr, uint64_t limit) {
    if (ctr >= limit) return false;
    if (!any_ || ctr > last_) {
      uint64_t from = any_ ? last_ >> 6 : 0, to = ctr >> 6;
      if (!any_ || to - from >= kBlocks) {
        std::memset(ring_, 0, sizeof ring_);
      } else {
        for (uint64_t b = from + 1; b <= to; ++b) ring_[b % kBlocks] = 0;
      }
      last_ = ctr;
      any_ = true;
    } else if (last_ - ctr > kWindow) {
      return false;
    }
    uint64_t& w = ring_[(ctr >> 6) % kBlocks];
    uint64_t bit = uint64_t(1) << (ctr & 63);
    if (w & bit) return false;
    w |= bit;
    return true;
  }

 private:
  uint64_t last_ = 0;
  bool any_ = false;
  uint64_t ring_[kBlocks] = {};
};

}  // namespace heron::wg
