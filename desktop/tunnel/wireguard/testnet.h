#pragma once
// Two or more devices in one process, driven by hand: a clock the test moves
// and an I/O seam in memory whose "network" the test controls.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "tunnel/wireguard/device.h"

namespace heron::wg::test {

struct manualClock : clock {
  int64_t t = 1000 * kSecond;
  int64_t epoch = int64_t(1'700'000'000) * kSecond;
  int64_t now() override { return t; }
  int64_t wall() override { return epoch + t; }
};

// A buffer with the room the device needs around a packet.
struct slot {
  std::vector<uint8_t> b;
  explicit slot(const std::vector<uint8_t>& data) : b(kHeadroom + data.size() + kTailroom) {
    std::copy(data.begin(), data.end(), b.begin() + kHeadroom);
  }
  uint8_t* data() { return b.data() + kHeadroom; }
};

struct datagram {
  endpoint to, from;
  std::vector<uint8_t> bytes;
};

struct memNet;

struct memIO : packetIO {
  memNet* net = nullptr;
  endpoint self;
  int mtuValue = 1420;
  bool portFails = false;
  int opened = 0;
  uint32_t mark = 0;
  uint32_t boundIf = 0;
  std::vector<std::vector<uint8_t>> tunWritten;

  size_t readTun(std::span<packet>) override { return 0; }
  void writeTun(std::span<const packet> pkts) override {
    for (auto& p : pkts) tunWritten.emplace_back(p.data, p.data + p.len);
  }
  int mtu() override { return mtuValue; }
  std::expected<uint16_t, std::string> openUdp(uint16_t port) override {
    if (portFails) return std::unexpected(std::string("address in use"));
    ++opened;
    if (port) self.port = port;
    return self.port;
  }
  size_t recvUdp(std::span<packet>) override { return 0; }
  void sendUdp(std::span<const packet> pkts) override;
  Error setMark(uint32_t m) override {
    mark = m;
    return {};
  }
  bool canBind() const override { return true; }
  Error bind4(uint32_t i) override {
    boundIf = i;
    return {};
  }
  Error up() override { return {}; }
  std::string lost() const override { return {}; }
  void close() override {}
};

// The wire between the devices: every datagram waits here until delivered,
// so a test can drop, repeat, reorder or readdress it.
struct memNet {
  std::deque<datagram> wire;
  std::vector<datagram> log;  // everything ever sent
  std::map<std::string, std::pair<device*, memIO*>> hosts;  // by "ip:port"
  // Rewrites a datagram on its way (NAT, roaming); false drops it.
  std::function<bool(datagram&)> filter;

  void attach(device* d, memIO* io) { hosts[io->self.text()] = {d, io}; }

  // Delivers what is on the wire and runs the handshake work, until quiet.
  int pump(int rounds = 50) {
    int moved = 0;
    for (int r = 0; r < rounds; ++r) {
      bool any = false;
      for (auto& [name, h] : hosts) any = h.first->runHandshakes() > 0 || any;
      while (!wire.empty()) {
        datagram g = std::move(wire.front());
        wire.pop_front();
        any = true;
        if (filter && !filter(g)) continue;
        auto it = hosts.find(g.to.text());
        if (it == hosts.end()) continue;
        slot s(g.bytes);
        packet p{s.data(), uint32_t(g.bytes.size()), g.from};
        it->second.first->handleUdp(std::span<packet>(&p, 1));
        ++moved;
      }
      if (!any) break;
    }
    return moved;
  }
};

inline void memIO::sendUdp(std::span<const packet> pkts) {
  for (auto& p : pkts) {
    datagram g{p.ep, self, std::vector<uint8_t>(p.data, p.data + p.len)};
    net->log.push_back(g);
    net->wire.push_back(std::move(g));
  }
}

// An IPv4 packet from src to dst carrying n bytes of payload (ICMP-ish).
inline std::vector<uint8_t> ip4(const char* src, const char* dst, size_t n = 20, uint8_t fill = 0x5a) {
  std::vector<uint8_t> p(20 + n, fill);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = uint8_t((20 + n) >> 8);
  p[3] = uint8_t(20 + n);
  p[8] = 64;
  p[9] = 1;
  auto s = parseIP(src), d = parseIP(dst);
  std::copy(s->b.begin(), s->b.begin() + 4, p.begin() + 12);
  std::copy(d->b.begin(), d->b.begin() + 4, p.begin() + 16);
  return p;
}

inline std::vector<uint8_t> ip6(const char* src, const char* dst, size_t n = 20) {
  std::vector<uint8_t> p(40 + n, 0x6b);
  p[0] = 0x60;
  p[1] = p[2] = p[3] = 0;
  p[4] = uint8_t(n >> 8);
  p[5] = uint8_t(n);
  p[6] = 59;
  p[7] = 64;
  auto s = parseIP(src), d = parseIP(dst);
  std::copy(s->b.begin(), s->b.end(), p.begin() + 8);
  std::copy(d->b.begin(), d->b.end(), p.begin() + 24);
  return p;
}

// A device on the memory network at ip:port with a fresh key.
struct node {
  memIO* io;
  std::unique_ptr<device> dev;
  secret32 priv;
  key pub{};
  node(memNet& net, manualClock& clk, const char* ip, uint16_t port) {
    auto m = std::make_unique<memIO>();
    io = m.get();
    io->net = &net;
    io->self = endpoint{*parseIP(ip), port};
    deviceOptions o;
    o.threads = false;
    o.log = [](const std::string&) {};
    dev = std::make_unique<device>(std::move(m), clk, o);
    newPrivate(priv.data());
    x25519Base(pub.data(), priv.data());
    net.attach(dev.get(), io);
  }
  // Sends an IP packet into the tunnel, as if read from the adapter.
  void send(const std::vector<uint8_t>& pkt) {
    slot s(pkt);
    packet p{s.data(), uint32_t(pkt.size()), {}};
    dev->handleTun(std::span<packet>(&p, 1));
  }
  std::string getValue(const std::string& k) {
    auto g = dev->get();
    std::string out;
    size_t at = 0;
    while (g && (at = g->find(k + "=", at)) != std::string::npos) {
      if (at == 0 || (*g)[at - 1] == '\n') {
        size_t e = g->find('\n', at);
        out = g->substr(at + k.size() + 1, e - at - k.size() - 1);
      }
      at += k.size();
    }
    return out;
  }
};

inline std::string keyHexOf(const uint8_t* k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) {
    s += d[k[i] >> 4];
    s += d[k[i] & 15];
  }
  return s;
}

// Blocking I/O in memory for devices with their own threads: each host's
// adapter and UDP inbox are queues the readers wait on. The inboxes are
// shared, so a test or a peer may still push to a device that has closed.
struct inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<datagram> q;
  bool closed = false;
  void push(datagram d) {
    std::lock_guard l(mu);
    if (closed) return;
    q.push_back(std::move(d));
    cv.notify_one();
  }
};
using inboxes = std::map<std::string, std::shared_ptr<inbox>>;

struct chanIO : packetIO {
  std::shared_ptr<inbox> tunIn = std::make_shared<inbox>(), udpIn = std::make_shared<inbox>();
  endpoint self;
  std::shared_ptr<inboxes> hosts;
  std::mutex outMu;
  std::vector<std::vector<uint8_t>> tunWritten;
  std::vector<std::vector<uint8_t>> readBufs{256};
  mutable std::mutex lostMu;
  std::string lostWhy;

  size_t pop(inbox& b, std::span<packet> out) {
    std::unique_lock l(b.mu);
    b.cv.wait(l, [&] { return b.closed || !b.q.empty(); });
    if (b.closed) return 0;
    size_t n = 0;
    while (n < out.size() && n < readBufs.size() && !b.q.empty()) {
      auto& g = b.q.front();
      auto& buf = readBufs[n];
      buf.assign(kHeadroom + g.bytes.size() + kTailroom, 0);
      std::copy(g.bytes.begin(), g.bytes.end(), buf.begin() + kHeadroom);
      out[n] = packet{buf.data() + kHeadroom, uint32_t(g.bytes.size()), g.from};
      b.q.pop_front();
      ++n;
    }
    return n;
  }
  size_t readTun(std::span<packet> out) override { return pop(*tunIn, out); }
  void writeTun(std::span<const packet> pkts) override {
    std::lock_guard l(outMu);
    for (auto& p : pkts) tunWritten.emplace_back(p.data, p.data + p.len);
  }
  int mtu() override { return 1420; }
  std::expected<uint16_t, std::string> openUdp(uint16_t port) override {
    if (port) self.port = port;
    return self.port;
  }
  size_t recvUdp(std::span<packet> out) override { return pop(*udpIn, out); }
  void sendUdp(std::span<const packet> pkts) override {
    for (auto& p : pkts) {
      auto it = hosts->find(p.ep.text());
      if (it != hosts->end()) it->second->push(datagram{p.ep, self, {p.data, p.data + p.len}});
    }
  }
  Error setMark(uint32_t) override { return {}; }
  bool canBind() const override { return false; }
  Error bind4(uint32_t) override { return Error("not supported"); }
  Error up() override { return {}; }
  std::string lost() const override {
    std::lock_guard l(lostMu);
    return lostWhy;
  }
  // The adapter goes under the device: its reads end, saying why (or not).
  void loseAdapter(const std::string& why) {
    {
      std::lock_guard l(lostMu);
      lostWhy = why;
    }
    std::lock_guard l(tunIn->mu);
    tunIn->closed = true;
    tunIn->cv.notify_all();
  }
  void close() override {
    for (auto* b : {tunIn.get(), udpIn.get()}) {
      std::lock_guard l(b->mu);
      b->closed = true;
      b->cv.notify_all();
    }
  }
  size_t written() {
    std::lock_guard l(outMu);
    return tunWritten.size();
  }
};

}  // namespace heron::wg::test
