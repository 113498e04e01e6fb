#include "tunnel/wireguard/gso.h"

#include <algorithm>
#include <cstring>

namespace heron::wg {

namespace {

constexpr uint8_t kTcp = 6, kUdp = 17;
constexpr uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void putBe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void putBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

// The pseudo-header's sum for an L4 segment of l4Len bytes.
uint64_t pseudo(const uint8_t* ip, bool v6, uint8_t proto, size_t l4Len) {
  uint64_t s = 0;
  if (v6) {
    s = csumAdd(s, ip + 8, 32);
  } else {
    s = csumAdd(s, ip + 12, 8);
  }
  return s + proto + l4Len;
}

void ip4Checksum(uint8_t* ip, size_t ihl) {
  ip[10] = ip[11] = 0;
  putBe16(ip + 10, uint16_t(~csumFold(csumAdd(0, ip, ihl))));
}

}  // namespace

uint64_t csumAdd(uint64_t sum, const uint8_t* p, size_t n) {
  // 32-bit big-endian words: 2^16 = 1 modulo 2^16 - 1, so they sum like
  // pairs of 16-bit words.
  while (n >= 4) {
    sum += be32(p);
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    sum += be16(p);
    p += 2;
    n -= 2;
  }
  if (n) sum += uint32_t(p[0]) << 8;
  return sum;
}

uint16_t csumFold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(sum);
}

bool segmenter::start(const uint8_t* pkt, size_t len, const offloadInfo& info) {
  pkt_ = pkt;
  len_ = len;
  off_ = 0;
  index_ = 0;
  whole_ = info.gso == offloadInfo::none;
  if (len < 20) return false;
  v6_ = pkt[0] >> 4 == 6;
  if (!v6_ && pkt[0] >> 4 != 4) return false;
  if (whole_) {
    hdr_ = 0;
    // A partial checksum is completed here: the field holds the
    // pseudo-header's sum, and the rest is summed over it.
    if (info.needsCsum) {
      if (size_t(info.csumStart) + info.csumOffset + 2 > len) return false;
      csumStart_ = info.csumStart;
      csumOffset_ = info.csumOffset;
      fix_ = true;
    } else {
      fix_ = false;
    }
    return true;
  }
  bool wantV6 = info.gso == offloadInfo::tcp6 || info.gso == offloadInfo::udp6;
  tcp_ = info.gso == offloadInfo::tcp4 || info.gso == offloadInfo::tcp6;
  if (wantV6 != v6_ || info.gsoSize == 0) return false;
  uint8_t proto;
  if (v6_) {
    if (len < 40) return false;
    ipLen_ = 40;
    proto = pkt[6];
  } else {
    ipLen_ = size_t(pkt[0] & 15) * 4;
    if (ipLen_ < 20 || ipLen_ > len) return false;
    proto = pkt[9];
  }
  if (proto != (tcp_ ? kTcp : kUdp)) return false;
  size_t l4;
  if (tcp_) {
    if (ipLen_ + 20 > len) return false;
    l4 = size_t(pkt[ipLen_ + 12] >> 4) * 4;
    if (l4 < 20) return false;
  } else {
    l4 = 8;
  }
  hdr_ = ipLen_ + l4;
  if (hdr_ > len) return false;
  seg_ = info.gsoSize;
  off_ = hdr_;
  return true;
}

size_t segmenter::next(uint8_t* out, size_t cap) {
  if (whole_) {
    if (off_ >= len_ || len_ > cap) return 0;
    std::memcpy(out, pkt_, len_);
    if (fix_) {
      // The seed in the field is summed with the rest.
      uint64_t s = csumAdd(0, out + csumStart_, len_ - csumStart_);
      putBe16(out + csumStart_ + csumOffset_, uint16_t(~csumFold(s)));
    }
    off_ = len_;
    return len_;
  }
  if (done()) return 0;
  size_t n = std::min(seg_, len_ - off_);
  size_t total = hdr_ + n;
  if (total > cap) return 0;
  bool last = off_ + n >= len_;
  std::memcpy(out, pkt_, hdr_);
  std::memcpy(out + hdr_, pkt_ + off_, n);
  if (v6_) {
    putBe16(out + 4, uint16_t(total - 40));
  } else {
    putBe16(out + 2, uint16_t(total));
    putBe16(out + 4, uint16_t(be16(pkt_ + 4) + index_));
    ip4Checksum(out, ipLen_);
  }
  uint8_t* l4 = out + ipLen_;
  size_t l4Len = total - ipLen_;
  uint64_t s = pseudo(out, v6_, tcp_ ? kTcp : kUdp, l4Len);
  if (tcp_) {
    putBe32(l4 + 4, be32(pkt_ + ipLen_ + 4) + uint32_t(off_ - hdr_));
    if (!last) l4[13] &= uint8_t(~(kFin | kPsh));
    if (index_) l4[13] &= uint8_t(~kCwr);
    l4[16] = l4[17] = 0;
    putBe16(l4 + 16, uint16_t(~csumFold(csumAdd(s, l4, l4Len))));
  } else {
    putBe16(l4 + 4, uint16_t(l4Len));
    l4[6] = l4[7] = 0;
    uint16_t c = uint16_t(~csumFold(csumAdd(s, l4, l4Len)));
    putBe16(l4 + 6, c ? c : 0xffff);
  }
  off_ += n;
  if (n == 0) off_ = len_;
  ++index_;
  return total;
}

void coalescer::plan(std::span<const packet> pkts) {
  outs_.clear();
  runs_.clear();
  struct group {
    int run;
    const uint8_t* first;
    size_t ipLen, tcpLen, seg, payload;
    uint32_t nextSeq;
    bool open;
  };
  std::vector<group> groups;
  auto flowOf = [](const uint8_t* p, bool v6, size_t ipLen, const uint8_t* q, size_t qIpLen) {
    // Same addresses and ports.
    if (v6 ? std::memcmp(p + 8, q + 8, 32) != 0 : std::memcmp(p + 12, q + 12, 8) != 0) return false;
    return std::memcmp(p + ipLen, q + qIpLen, 4) == 0;
  };
  for (size_t i = 0; i < pkts.size(); ++i) {
    const uint8_t* p = pkts[i].data;
    size_t len = pkts[i].len;
    bool v6 = len >= 40 && p[0] >> 4 == 6;
    bool v4 = len >= 20 && p[0] >> 4 == 4;
    size_t ipLen = 0;
    bool tcp = false;
    if (v4 && (p[0] & 15) == 5 && p[9] == kTcp && (p[6] & 0x3f) == 0 && p[7] == 0 && be16(p + 2) == len) {
      ipLen = 20;
      tcp = true;
    } else if (v6 && p[6] == kTcp && size_t(be16(p + 4)) + 40 == len) {
      ipLen = 40;
      tcp = true;
    }
    size_t tcpLen = tcp && ipLen + 20 <= len ? size_t(p[ipLen + 12] >> 4) * 4 : 0;
    if (tcpLen < 20 || ipLen + tcpLen > len) tcp = false;
    size_t payload = tcp ? len - ipLen - tcpLen : 0;
    uint8_t flags = tcp ? p[ipLen + 13] : 0;
    // Only plain data segments merge: ACK, perhaps PSH, and a payload.
    bool mergeable = tcp && payload > 0 && (flags & ~kPsh) == kAck;
    group* g = nullptr;
    if (tcp)
      for (auto& x : groups)
        if (x.open && (x.ipLen == 40) == v6 && flowOf(x.first, v6, x.ipLen, p, ipLen)) g = &x;
    if (!mergeable) {
      // Anything else of the flow ends its run, so nothing overtakes it.
      if (g) g->open = false;
      outs_.push_back(out{int(i), -1});
      continue;
    }
    const uint8_t* f = g ? g->first : nullptr;
    bool fits = g && be32(p + ipLen + 4) == g->nextSeq && tcpLen == g->tcpLen && payload <= g->seg &&
                g->tcpLen + g->payload + payload <= 65535 - (v6 ? 0 : 20) &&
                // acknowledgement, window, options, traffic class and hop limit as the first
                std::memcmp(p + ipLen + 8, f + ipLen + 8, 4) == 0 && std::memcmp(p + ipLen + 14, f + ipLen + 14, 2) == 0 &&
                std::memcmp(p + ipLen + 20, f + ipLen + 20, tcpLen - 20) == 0 &&
                (v6 ? std::memcmp(p, f, 4) == 0 && p[7] == f[7] : p[1] == f[1] && p[8] == f[8] && (p[6] & 0x40) == (f[6] & 0x40)) &&
                runs_[size_t(g->run)].pieces.size() < 64;
    if (!fits) {
      if (g) g->open = false;
      mergedRun r;
      r.pieces.push_back({p + ipLen + tcpLen, payload});
      std::memcpy(r.header, p, ipLen + tcpLen);
      r.headerLen = ipLen + tcpLen;
      runs_.push_back(std::move(r));
      outs_.push_back(out{int(i), int(runs_.size()) - 1});
      groups.push_back(group{int(runs_.size()) - 1, p, ipLen, tcpLen, payload, payload,
                             be32(p + ipLen + 4) + uint32_t(payload), true});
      g = &groups.back();
    } else {
      runs_[size_t(g->run)].pieces.push_back({p + ipLen + tcpLen, payload});
      g->payload += payload;
      g->nextSeq += uint32_t(payload);
      runs_[size_t(g->run)].header[ipLen + 13] |= flags & kPsh;
    }
    // A short segment or a push ends the run.
    if (payload < g->seg || (flags & kPsh)) g->open = false;
  }
  // Runs of one segment go out as they came; the others get their headers.
  for (auto& o : outs_) {
    if (o.run < 0) continue;
    auto& r = runs_[size_t(o.run)];
    if (r.pieces.size() == 1) {
      o.run = -1;
      continue;
    }
    o.single = -1;
    bool v6 = r.header[0] >> 4 == 6;
    size_t ipLen = v6 ? 40 : 20, tcpLen = r.headerLen - ipLen, payload = 0;
    for (auto& pc : r.pieces) payload += pc.second;
    if (v6) {
      putBe16(r.header + 4, uint16_t(tcpLen + payload));
    } else {
      putBe16(r.header + 2, uint16_t(r.headerLen + payload));
      ip4Checksum(r.header, 20);
    }
    // A partial checksum: the pseudo-header's sum, the rest left to the system.
    uint8_t* th = r.header + ipLen;
    th[16] = th[17] = 0;
    putBe16(th + 16, csumFold(pseudo(r.header, v6, kTcp, tcpLen + payload)));
    r.info.gso = v6 ? offloadInfo::tcp6 : offloadInfo::tcp4;
    r.info.needsCsum = true;
    r.info.hdrLen = uint16_t(r.headerLen);
    r.info.gsoSize = uint16_t(r.pieces[0].second);
    r.info.csumStart = uint16_t(ipLen);
    r.info.csumOffset = 16;
  }
}

}  // namespace heron::wg
