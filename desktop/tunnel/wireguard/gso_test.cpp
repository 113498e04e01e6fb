#include "tunnel/wireguard/gso.h"

#include <gtest/gtest.h>

#include "tunnel/wireguard/testnet.h"

namespace heron::wg {
namespace {

using test::ip4;
using test::ip6;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// An IPv4 header as a sender writes it: ID 0x1234, not fragmented, checksummed.
void fixIp4(std::vector<uint8_t>& p) {
  p[4] = 0x12, p[5] = 0x34, p[6] = 0x40, p[7] = 0;
  p[10] = p[11] = 0;
  uint16_t c = uint16_t(~csumFold(csumAdd(0, p.data(), 20)));
  p[10] = uint8_t(c >> 8), p[11] = uint8_t(c);
}

// A TCP packet (IPv4 or IPv6) with a payload of n bytes and a timestamp option.
std::vector<uint8_t> tcp(bool v6, uint32_t seq, size_t n, uint8_t flags = 0x10, uint16_t sport = 5000) {
  auto p = v6 ? ip6("fd00::1", "fd00::2", 32 + n) : ip4("10.0.0.1", "10.0.0.2", 32 + n);
  size_t ip = v6 ? 40 : 20;
  if (v6)
    p[6] = 6;
  else
    p[9] = 6;
  uint8_t* t = p.data() + ip;
  std::memset(t, 0, 32);
  t[0] = uint8_t(sport >> 8), t[1] = uint8_t(sport), t[2] = 0x14, t[3] = 0x51;
  for (int i = 0; i < 4; ++i) t[4 + i] = uint8_t(seq >> (24 - 8 * i));
  t[8] = 0xaa, t[11] = 0x01;  // ack
  t[12] = 8 << 4;
  t[13] = flags;
  t[14] = 0x01, t[15] = 0xf5;  // window
  t[20] = 1, t[21] = 1, t[22] = 8, t[23] = 10, t[27] = 7;  // NOP NOP timestamps
  for (size_t i = 0; i < n; ++i) t[32 + i] = uint8_t(seq + i);
  if (!v6) fixIp4(p);
  return p;
}

// Whether the packet's IPv4 header and L4 checksums are right.
bool checksumsOk(const uint8_t* p, size_t len) {
  bool v6 = p[0] >> 4 == 6;
  size_t ip = v6 ? 40 : size_t(p[0] & 15) * 4;
  if (!v6 && csumFold(csumAdd(0, p, ip)) != 0xffff) return false;
  uint8_t proto = v6 ? p[6] : p[9];
  uint64_t s = v6 ? csumAdd(0, p + 8, 32) : csumAdd(0, p + 12, 8);
  s += proto + (len - ip);
  return csumFold(csumAdd(s, p + ip, len - ip)) == 0xffff;
}

// A super-packet as the system hands it over: lengths of the whole, the
// L4 checksum partial (pseudo-header sum only).
std::vector<uint8_t> superOf(std::vector<uint8_t> p, bool v6, uint8_t proto) {
  size_t ip = v6 ? 40 : 20;
  if (v6) {
    p[4] = uint8_t((p.size() - 40) >> 8), p[5] = uint8_t(p.size() - 40);
  } else {
    p[2] = uint8_t(p.size() >> 8), p[3] = uint8_t(p.size());
    fixIp4(p);
  }
  size_t at = ip + (proto == 6 ? 16 : 6);
  uint64_t s = v6 ? csumAdd(0, p.data() + 8, 32) : csumAdd(0, p.data() + 12, 8);
  uint16_t seed = csumFold(s + proto + (p.size() - ip));
  p[at] = uint8_t(seed >> 8), p[at + 1] = uint8_t(seed);
  return p;
}

TEST(WgGso, SplitsTcpSuperPacketsIntoCheckedSegmentsAndMergesThemBack) {
  for (bool v6 : {false, true}) {
    // 3500 bytes in segments of 1000: 1000, 1000, 1000, 500, with FIN|PSH on the last.
    auto whole = superOf(tcp(v6, 1000, 3500, 0x19), v6, 6);
    offloadInfo info;
    info.gso = v6 ? offloadInfo::tcp6 : offloadInfo::tcp4;
    info.needsCsum = true;
    info.gsoSize = 1000;
    segmenter sg;
    ASSERT_TRUE(sg.start(whole.data(), whole.size(), info));
    std::vector<std::vector<uint8_t>> segs;
    uint8_t buf[2000];
    while (size_t n = sg.next(buf, sizeof buf)) segs.emplace_back(buf, buf + n);
    ASSERT_EQ(segs.size(), 4u) << v6;
    size_t ip = v6 ? 40 : 20;
    for (size_t i = 0; i < segs.size(); ++i) {
      auto& s = segs[i];
      EXPECT_EQ(s.size(), ip + 32 + (i < 3 ? 1000 : 500));
      EXPECT_TRUE(checksumsOk(s.data(), s.size())) << v6 << " " << i;
      uint32_t seq = uint32_t(s[ip + 4]) << 24 | uint32_t(s[ip + 5]) << 16 | uint32_t(s[ip + 6]) << 8 | s[ip + 7];
      EXPECT_EQ(seq, 1000 + 1000 * i);
      EXPECT_EQ(s[ip + 13], i < 3 ? 0x10 : 0x19);
      EXPECT_EQ(s[ip + 32], uint8_t(1000 + 1000 * i));
      if (!v6) EXPECT_EQ(be16(s.data() + 4), 0x1234 + i);
    }
    // The segments, minus the FIN of the last, merge into one run again.
    segs[3][ip + 13] = 0x18;
    std::vector<packet> pk;
    for (auto& s : segs) pk.push_back(packet{s.data(), uint32_t(s.size()), {}});
    coalescer c;
    c.plan(pk);
    ASSERT_EQ(c.outputs().size(), 1u);
    ASSERT_GE(c.outputs()[0].run, 0);
    auto& r = c.run(c.outputs()[0].run);
    EXPECT_EQ(r.info.gsoSize, 1000);
    EXPECT_EQ(r.info.hdrLen, ip + 32);
    EXPECT_EQ(r.info.csumStart, ip);
    ASSERT_EQ(r.pieces.size(), 4u);
    std::vector<uint8_t> joined(r.header, r.header + r.headerLen);
    for (auto& [p, n] : r.pieces) joined.insert(joined.end(), p, p + n);
    auto expect = superOf(tcp(v6, 1000, 3500, 0x18), v6, 6);
    EXPECT_EQ(joined, expect);
  }
}

TEST(WgGso, OnlyConsecutiveSegmentsOfOneFlowMerge) {
  auto a0 = tcp(false, 0, 100), a1 = tcp(false, 100, 100), a2 = tcp(false, 200, 60), a3 = tcp(false, 260, 100);
  auto b0 = tcp(false, 0, 100, 0x10, 6000), b1 = tcp(false, 100, 100, 0x10, 6000);
  auto gap = tcp(false, 500, 100, 0x10, 6000);
  auto fin = tcp(false, 200, 100, 0x11, 6000);
  auto udp = ip4("10.0.0.1", "10.0.0.2", 50);
  udp[9] = 17;
  fixIp4(udp);
  std::vector<std::vector<uint8_t>*> order = {&a0, &b0, &a1, &udp, &b1, &a2, &a3, &gap, &fin};
  std::vector<packet> pk;
  for (auto* p : order) pk.push_back(packet{p->data(), uint32_t(p->size()), {}});
  coalescer c;
  c.plan(pk);
  // a0+a1+a2 (a2 is short, so it ends the run), b0+b1, udp alone, a3 alone,
  // gap alone (not the next sequence), fin alone.
  std::vector<std::string> got;
  for (auto& o : c.outputs()) {
    if (o.run >= 0) {
      got.push_back("run" + std::to_string(c.run(o.run).pieces.size()));
    } else {
      got.push_back("pkt" + std::to_string(o.single));
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"run3", "run2", "pkt3", "pkt6", "pkt7", "pkt8"}));
}

TEST(WgGso, CompletesPartialChecksumsAndSplitsUdp) {
  // A single UDP packet with a partial checksum.
  auto u = ip4("10.0.0.1", "10.0.0.2", 8 + 301);
  u[9] = 17;
  u[20] = 0x13, u[21] = 0x88, u[22] = 0x00, u[23] = 0x35;
  u[24] = uint8_t((8 + 301) >> 8), u[25] = uint8_t(8 + 301);
  fixIp4(u);
  auto partial = superOf(u, false, 17);
  offloadInfo whole;
  whole.needsCsum = true;
  whole.csumStart = 20;
  whole.csumOffset = 6;
  segmenter sg;
  ASSERT_TRUE(sg.start(partial.data(), partial.size(), whole));
  uint8_t buf[3000];
  size_t n = sg.next(buf, sizeof buf);
  ASSERT_EQ(n, partial.size());
  EXPECT_TRUE(checksumsOk(buf, n));
  EXPECT_EQ(sg.next(buf, sizeof buf), 0u);

  // UDP segmentation (USO) over IPv6: 301 bytes in 100s.
  auto u6 = ip6("fd00::1", "fd00::2", 8 + 301);
  u6[6] = 17;
  u6[40] = 0x13, u6[41] = 0x88, u6[43] = 0x35;
  auto big = superOf(u6, true, 17);
  offloadInfo uso;
  uso.gso = offloadInfo::udp6;
  uso.needsCsum = true;
  uso.gsoSize = 100;
  ASSERT_TRUE(sg.start(big.data(), big.size(), uso));
  size_t count = 0;
  while ((n = sg.next(buf, sizeof buf))) {
    EXPECT_TRUE(checksumsOk(buf, n)) << count;
    EXPECT_EQ(be16(buf + 44), n - 40);
    ++count;
  }
  EXPECT_EQ(count, 4u);
}

TEST(WgGso, RefusesWhatItCannotSplit) {
  uint8_t buf[2000];
  segmenter sg;
  offloadInfo tcp4;
  tcp4.gso = offloadInfo::tcp4;
  tcp4.gsoSize = 100;
  auto u = ip4("10.0.0.1", "10.0.0.2", 300);  // not TCP
  EXPECT_FALSE(sg.start(u.data(), u.size(), tcp4));
  auto t6 = tcp(true, 0, 300);
  EXPECT_FALSE(sg.start(t6.data(), t6.size(), tcp4));  // family mismatch
  auto t4 = tcp(false, 0, 300);
  EXPECT_FALSE(sg.start(t4.data(), 30, tcp4));  // cut short
  t4[32] = 0xf0;                                // data offset past the end
  EXPECT_FALSE(sg.start(t4.data(), 40, tcp4));
  offloadInfo zero = tcp4;
  zero.gsoSize = 0;
  auto ok = tcp(false, 0, 300);
  EXPECT_FALSE(sg.start(ok.data(), ok.size(), zero));
  offloadInfo badCsum;
  badCsum.needsCsum = true;
  badCsum.csumStart = 400;
  EXPECT_FALSE(sg.start(ok.data(), ok.size(), badCsum));
  // A segment that does not fit the buffer is not written.
  ASSERT_TRUE(sg.start(ok.data(), ok.size(), tcp4));
  EXPECT_EQ(sg.next(buf, 100), 0u);
}

}  // namespace
}  // namespace heron::wg
