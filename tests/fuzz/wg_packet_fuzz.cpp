// Everything a packet can reach: datagrams from the network into a device
// with a live session (handshake messages and data), packets from the
// adapter, and the offload splitting and merging. No crash, no leak, and
// nothing forged gets through.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tunnel/wireguard/gso.h"
#include "tunnel/wireguard/testnet.h"

using namespace heron::wg;
using namespace heron::wg::test;

namespace {

struct world {
  manualClock clk;
  memNet net;
  node a{net, clk, "10.200.0.1", 1000};
  node b{net, clk, "10.200.0.2", 2000};
  world() {
    a.dev->set("private_key=" + keyHexOf(a.priv.data()) + "\npublic_key=" + keyHexOf(b.pub.data()) +
               "\nendpoint=10.200.0.2:2000\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n");
    b.dev->set("private_key=" + keyHexOf(b.priv.data()) + "\nlisten_port=2000\npublic_key=" + keyHexOf(a.pub.data()) +
               "\nallowed_ip=10.9.0.2/32\n");
    a.dev->up();
    b.dev->up();
    a.send(ip4("10.9.0.2", "10.9.0.1"));
    net.pump();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static world w;
  if (size < 1) return 0;
  uint8_t mode = data[0] % 4;
  std::vector<uint8_t> body(data + 1, data + size);
  size_t before = w.b.io->tunWritten.size();
  switch (mode) {
    case 0: {
      // A datagram to B, as from A's address (handshake or data).
      slot s(body);
      packet p{s.data(), uint32_t(body.size()), w.a.io->self};
      w.b.dev->handleUdp(std::span<packet>(&p, 1));
      w.b.dev->runHandshakes();
      // Whatever B wrote to its adapter must have been A's and well formed;
      // arbitrary bytes cannot authenticate.
      if (w.b.io->tunWritten.size() != before) std::abort();
      break;
    }
    case 1: {
      // A packet from A's adapter, sealed and carried to B.
      w.a.send(body);
      w.net.pump();
      for (size_t i = before; i < w.b.io->tunWritten.size(); ++i)
        if (w.b.io->tunWritten[i].size() > body.size()) std::abort();
      break;
    }
    case 2: {
      // An offloaded super-packet: the first bytes pick the offload.
      if (body.size() < 6) return 0;
      offloadInfo info;
      info.gso = offloadInfo::kind(body[0] % 5);
      info.needsCsum = body[1] & 1;
      info.gsoSize = uint16_t(body[2] << 8 | body[3]);
      info.csumStart = body[4];
      info.csumOffset = body[5] % 32;
      segmenter sg;
      if (sg.start(body.data() + 6, body.size() - 6, info)) {
        std::vector<uint8_t> out(2048);
        for (int i = 0; i < 100000 && !sg.done(); ++i)
          if (!sg.next(out.data(), out.size())) break;
      }
      break;
    }
    case 3: {
      // Merging: the input cut into packets at its own length bytes.
      std::vector<packet> pk;
      size_t at = 0;
      while (at + 1 < body.size()) {
        size_t n = std::min<size_t>(body[at], body.size() - at - 1);
        pk.push_back(packet{body.data() + at + 1, uint32_t(n), {}});
        at += 1 + n;
      }
      coalescer c;
      c.plan(pk);
      size_t total = 0;
      for (auto& o : c.outputs()) {
        if (o.run < 0) continue;
        auto& r = c.run(o.run);
        for (auto& [p, n] : r.pieces) {
          if (p < body.data() || p + n > body.data() + body.size()) std::abort();
          total += n;
        }
      }
      if (total > body.size()) std::abort();
      break;
    }
  }
  w.net.wire.clear();
  w.net.log.clear();
  if (w.b.io->tunWritten.size() > 1000) w.b.io->tunWritten.clear();
  return 0;
}
