// The device's data path in memory: packets sealed by one device and opened
// by another, beside the bare AEAD on the same packets, and whole handshakes.
#include <benchmark/benchmark.h>

#include "tunnel/wireguard/testnet.h"

namespace heron::wg {
namespace {

using namespace test;

// Carries what one device sends straight into preallocated slots, with no
// allocation per packet.
struct loopIO : memIO {
  std::vector<uint8_t> arena;
  std::vector<packet> sent;
  size_t used = 0;
  loopIO() : arena(256 * 2048) {}
  void sendUdp(std::span<const packet> pkts) override {
    for (auto& p : pkts) {
      if (used == 256 || p.len > 2048 - kHeadroom - kTailroom) continue;
      uint8_t* at = arena.data() + used++ * 2048 + kHeadroom;
      std::memcpy(at, p.data, p.len);
      sent.push_back(packet{at, p.len, self});
    }
  }
  void writeTun(std::span<const packet> pkts) override { written += pkts.size(); }
  size_t written = 0;
};

struct pairRig {
  manualClock clk;
  memNet net;
  loopIO *ioA, *ioB;
  std::unique_ptr<device> a, b;
  pairRig() {
    auto make = [&](const char* ip, uint16_t port, loopIO*& io) {
      auto m = std::make_unique<loopIO>();
      io = m.get();
      io->net = &net;
      io->self = endpoint{*parseIP(ip), port};
      deviceOptions o;
      o.threads = false;
      o.log = [](const std::string&) {};
      return std::make_unique<device>(std::move(m), clk, o);
    };
    a = make("10.200.0.1", 1000, ioA);
    b = make("10.200.0.2", 2000, ioB);
    secret32 ka, kb;
    newPrivate(ka.data());
    newPrivate(kb.data());
    key pa, pb;
    x25519Base(pa.data(), ka.data());
    x25519Base(pb.data(), kb.data());
    a->set("private_key=" + keyHexOf(ka.data()) + "\npublic_key=" + keyHexOf(pb.data()) +
           "\nendpoint=10.200.0.2:2000\nallowed_ip=0.0.0.0/0\n");
    b->set("private_key=" + keyHexOf(kb.data()) + "\nlisten_port=2000\npublic_key=" + keyHexOf(pa.data()) +
           "\nallowed_ip=10.9.0.0/24\n");
    a->up();
    b->up();
    // The handshake, by hand.
    send(1, 100);
    for (int i = 0; i < 6; ++i) {
      a->runHandshakes();
      deliver(*ioA, *b);
      b->runHandshakes();
      deliver(*ioB, *a);
    }
    ioB->written = 0;
  }
  std::vector<uint8_t> tunArena;
  std::vector<packet> tunBatch;
  void send(size_t n, size_t len) {
    tunArena.assign(n * 2048, 0);
    tunBatch.clear();
    for (size_t i = 0; i < n; ++i) {
      auto p = ip4("10.9.0.2", "10.9.0.1", len - 20);
      uint8_t* at = tunArena.data() + i * 2048 + kHeadroom;
      std::memcpy(at, p.data(), p.size());
      tunBatch.push_back(packet{at, uint32_t(p.size()), {}});
    }
    a->handleTun(tunBatch);
  }
  void deliver(loopIO& from, device& to) {
    if (!from.sent.empty()) to.handleUdp(from.sent);
    from.sent.clear();
    from.used = 0;
  }
};

void BM_DataPath(benchmark::State& st) {
  pairRig r;
  size_t len = size_t(st.range(0)), batch = 128;
  auto base = ip4("10.9.0.2", "10.9.0.1", len - 20);
  std::vector<uint8_t> arena(batch * 2048);
  std::vector<packet> pk(batch);
  for (auto _ : st) {
    // Fresh plaintext each round: sealing works in place.
    for (size_t i = 0; i < batch; ++i) {
      uint8_t* at = arena.data() + i * 2048 + kHeadroom;
      std::memcpy(at, base.data(), base.size());
      pk[i] = packet{at, uint32_t(base.size()), {}};
    }
    r.a->handleTun(pk);
    r.deliver(*r.ioA, *r.b);
  }
  if (r.ioB->written != batch * st.iterations()) st.SkipWithError("packets lost");
  st.SetItemsProcessed(int64_t(batch * st.iterations()));
  st.SetBytesProcessed(int64_t(batch * len * st.iterations()));
}
BENCHMARK(BM_DataPath)->Arg(64)->Arg(1420)->Unit(benchmark::kMicrosecond);

// The cipher alone on the same packets: what the data path costs beyond it.
void BM_AeadOnly(benchmark::State& st) {
  size_t len = size_t(st.range(0));
  secret32 k;
  randomBytes(k.data(), 32);
  aeadKey send(k.data()), recv(k.data());
  std::vector<uint8_t> buf(len + 16);
  uint64_t ctr = 0;
  for (auto _ : st) {
    for (int i = 0; i < 128; ++i) {
      send.seal(ctr, buf.data(), len, buf.data() + len);
      if (!recv.open(ctr, buf.data(), len, buf.data() + len)) st.SkipWithError("open failed");
      ++ctr;
    }
  }
  st.SetItemsProcessed(int64_t(128 * st.iterations()));
  st.SetBytesProcessed(int64_t(128 * len * st.iterations()));
}
BENCHMARK(BM_AeadOnly)->Arg(64)->Arg(1424)->Unit(benchmark::kMicrosecond);

// A whole handshake between two identities: initiation, response, keys.
void BM_Handshake(benchmark::State& st) {
  identity i, r;
  secret32 a, b;
  newPrivate(a.data());
  newPrivate(b.data());
  i.set(a);
  r.set(b);
  peerKeys ir, ri;
  ir.set(i, r.pub, {});
  ri.set(r, i.pub, {});
  uint8_t ts[12] = {};
  for (auto _ : st) {
    secret32 e1, e2, s1, s2, s3, s4;
    newPrivate(e1.data());
    newPrivate(e2.data());
    handshakeState hi, hr;
    initiationSeen seen;
    uint8_t init[kInitiationSize], resp[kResponseSize];
    createInitiation(init, hi, i, ir, 1, e1.data(), ts);
    consumeInitiation(init, hr, seen, r, [&](const key&) { return &ri; });
    createResponse(resp, hr, ri, 2, e2.data());
    if (!consumeResponse(resp, hi, i, ir)) st.SkipWithError("handshake failed");
    deriveKeys(hi, true, s1, s2);
    deriveKeys(hr, false, s3, s4);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace heron::wg
