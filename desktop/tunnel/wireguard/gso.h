#pragma once
// Large packets between the device and an adapter that offloads: splitting
// one TCP or UDP super-packet the system hands over into ordinary IP packets,
// and merging consecutive TCP segments of one flow into one super-packet for
// the system to take in one go. Plain IP packet surgery, no system calls.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tunnel/wireguard/io.h"

namespace heron::wg {

// What the adapter says of a packet besides its bytes (a virtio-net header
// in Linux terms).
struct offloadInfo {
  enum kind : uint8_t { none, tcp4, tcp6, udp4, udp6 };
  kind gso = none;
  bool needsCsum = false;  // the L4 checksum is partial: csumStart, csumOffset
  bool dataValid = false;  // the checksum was checked already
  uint16_t hdrLen = 0, gsoSize = 0, csumStart = 0, csumOffset = 0;
};

// The Internet checksum's running sum over bytes (not yet folded).
uint64_t csumAdd(uint64_t sum, const uint8_t* p, size_t n);
uint16_t csumFold(uint64_t sum);

// Splits a packet with its offload information into IP packets with
// complete checksums, one segment per next() call.
class segmenter {
 public:
  // False for a packet that cannot be split (it is dropped).
  bool start(const uint8_t* pkt, size_t len, const offloadInfo& info);
  bool done() const { return off_ >= len_ && (whole_ || index_ > 0); }
  // Writes the next packet into out (room for cap bytes); gives its length,
  // 0 when there is none or it does not fit.
  size_t next(uint8_t* out, size_t cap);

 private:
  const uint8_t* pkt_ = nullptr;
  size_t len_ = 0, hdr_ = 0, ipLen_ = 0, off_ = 0, seg_ = 0, index_ = 0;
  size_t csumStart_ = 0, csumOffset_ = 0;
  bool v6_ = false, tcp_ = false, whole_ = false, fix_ = false;
};

// A merged run: the header (IP and TCP, lengths and IP checksum already set
// for the whole) and the payload pieces that follow it.
struct mergedRun {
  offloadInfo info;
  uint8_t header[120];
  size_t headerLen = 0;
  std::vector<std::pair<const uint8_t*, size_t>> pieces;  // payloads, in order
};

// Sorts a batch of IP packets into what to write: each output is either one
// packet as it is (index into pkts) or a merged run of TCP segments.
class coalescer {
 public:
  struct out {
    int single = -1;  // index into pkts, or -1 for runs[run]
    int run = -1;
  };
  void plan(std::span<const packet> pkts);
  const std::vector<out>& outputs() const { return outs_; }
  const mergedRun& run(int i) const { return runs_[size_t(i)]; }

 private:
  std::vector<out> outs_;
  std::vector<mergedRun> runs_;
};

}  // namespace heron::wg
