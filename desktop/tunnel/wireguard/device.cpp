#include "tunnel/wireguard/device.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>

#include "core/tasks.h"

namespace heron::wg {

namespace {

constexpr int64_t kNever = INT64_MAX;
constexpr int64_t kLongAgo = INT64_MIN / 4;
constexpr int64_t kInitiationsEvery = kSecond / 50;  // from one peer, at most
constexpr size_t kUnderLoadAt = kHandshakeQueue / 8;
constexpr int64_t kCookieValid = 120 * kSecond;
// Handshakes from one source under load: 20 a second, 5 at once.
constexpr int64_t kTokenCost = kSecond / 20, kMaxTokens = kTokenCost * 5;
constexpr size_t kMaxBuckets = 4096;
constexpr size_t kBatch = 128;

struct realClock : clock {
  int64_t now() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  int64_t wall() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

uint32_t padTo(uint32_t len, int mtu) {
  uint32_t padded = (len + 15) & ~15u;
  if (mtu > 0 && padded > uint32_t(mtu)) padded = std::max(len, uint32_t(mtu));
  return padded;
}

// The source address of an endpoint as the cookie and the rate limit see it.
size_t srcBytes(const endpoint& e, uint8_t out[18]) {
  size_t n = e.ip.v6 ? 16 : 4;
  std::memcpy(out, e.ip.b.data(), n);
  out[n] = uint8_t(e.port >> 8);
  out[n + 1] = uint8_t(e.port);
  return n + 2;
}

struct keyHash {
  size_t operator()(const key& k) const {
    size_t h;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
  }
};

}  // namespace

clock& systemClock() {
  static realClock c;
  return c;
}

struct device::keypair {
  keypair(const secret32& s, const secret32& r) : send(s.data()), recv(r.data()) {}
  // The session that a finished handshake gives, on either side.
  static std::shared_ptr<keypair> from(handshakeState& hs, bool initiator, uint32_t localIndex, int64_t born) {
    secret32 sendK, recvK;
    deriveKeys(hs, initiator, sendK, recvK);
    auto kp = std::make_shared<keypair>(sendK, recvK);
    kp->localIndex = localIndex;
    kp->remoteIndex = hs.remoteIndex;
    kp->initiator = initiator;
    kp->born = born;
    return kp;
  }
  aeadKey send, recv;
  uint32_t localIndex = 0, remoteIndex = 0;
  bool initiator = false;
  int64_t born = 0;
  std::mutex sendMu;
  std::atomic<uint64_t> sendCtr{0};
  std::mutex recvMu;
  replayWindow replay;
};

struct device::peer {
  key pub{};
  std::mutex mu;
  peerKeys keys;
  uint16_t keepalive = 0;
  std::optional<endpoint> ep;
  bool removed = false;

  handshakeState hs;
  bool initiationSent = false;  // hs waits for a response
  std::shared_ptr<keypair> cur, prev, next;

  int64_t retransmitAt = 0, keepaliveAt = 0, newHandshakeAt = 0, zeroKeysAt = 0, persistentAt = 0;
  bool anotherKeepalive = false;
  int64_t attemptStart = 0;
  int64_t lastInitiationSent = kLongAgo;
  bool sentLastMinute = false;
  want wanted = want::none;

  uint8_t lastTimestamp[12] = {};
  int64_t lastInitiationTaken = kLongAgo;

  uint8_t cookie[16] = {};
  int64_t cookieAt = kLongAgo;
  uint8_t lastMac1[16] = {};
  bool haveLastMac1 = false;

  std::deque<std::vector<uint8_t>> staged;

  std::atomic<uint64_t> rx{0}, tx{0};
  std::atomic<int64_t> lastHandshake{0};
};

struct device::snapshot {
  identity id;
  std::vector<std::shared_ptr<peer>> peers;
  std::unordered_map<key, size_t, keyHash> byKey;
  allowedIPs routes;
  peer* find(const key& k) const {
    auto it = byKey.find(k);
    return it == byKey.end() ? nullptr : peers[it->second].get();
  }
  peer* route(const uint8_t* addr, bool v6) const {
    auto v = routes.lookup(addr, v6);
    return v ? peers[*v].get() : nullptr;
  }
};

device::device(std::unique_ptr<packetIO> io, clock& clk, deviceOptions opt)
    : io_(std::move(io)), clk_(clk), opt_(std::move(opt)), queue_(kHandshakeQueue) {
  if (!opt_.log) opt_.log = [](const std::string& m) { std::fprintf(stderr, "heron: %s\n", m.c_str()); };
  snap_ = std::make_shared<snapshot>();
  // Driven by hand, nobody sleeps on the timers.
  if (!opt_.threads) timerTarget_ = INT64_MIN;
  tunOut_.reserve(kBatch);
  udpOut_.reserve(kBatch);
}

device::~device() { close(); }

void device::logError(const std::string& msg) { opt_.log(msg); }

void device::onHandshake(std::function<void()> fn) {
  std::lock_guard l(hookMu_);
  onHandshake_ = std::move(fn);
}

void device::handshakeDone() {
  std::lock_guard l(hookMu_);
  if (onHandshake_) onHandshake_();
}

std::shared_ptr<const device::snapshot> device::snap() const {
  std::lock_guard l(snapMu_);
  return snap_;
}

void device::publish(std::shared_ptr<const snapshot> s) {
  std::lock_guard l(snapMu_);
  snap_ = std::move(s);
}

// ---- configuration ----

Error device::set(const std::string& text) {
  // An empty line would end the operation early and drop what follows.
  std::string_view body = text;
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  if (body.find("\n\n") != std::string_view::npos || (!text.empty() && text[0] == '\n'))
    return Error("the settings hold an empty line (errno " + std::to_string(kErrInvalid) + ")");
  int code = 0;
  return applySet(body, code);
}

std::expected<std::string, std::string> device::get() {
  std::lock_guard l(cfgMu_);
  if (closed_) return std::unexpected(std::string("the device is closed"));
  auto s = snap();
  std::vector<peerRuntime> rt;
  for (auto& pc : conf_.peers) {
    peerRuntime r;
    if (peer* p = s->find(pc.pub)) {
      {
        std::lock_guard pl(p->mu);
        r.ep = p->ep;
      }
      int64_t hs = p->lastHandshake.load();
      r.handshakeSec = hs / kSecond;
      r.handshakeNsec = hs % kSecond;
      r.rx = p->rx.load();
      r.tx = p->tx.load();
    }
    rt.push_back(r);
  }
  return printGet(conf_, up_ ? boundPort_ : conf_.port, rt);
}

std::optional<std::string> device::ipc(std::string_view req) {
  auto answer = [](int code) { return "errno=" + std::to_string(code) + "\n\n"; };
  if (req.starts_with("get=1\n")) {
    if (req.size() < 7 || req[6] != '\n') return answer(kErrInvalid);
    auto g = get();
    if (!g) return answer(kErrIO);
    return *g + answer(0);
  }
  if (req.starts_with("set=1\n")) {
    std::string_view body = req.substr(6);
    int code = 0;
    Error e = applySet(body, code);
    return answer(e ? code : 0);
  }
  return std::nullopt;
}

Error device::applySet(std::string_view body, int& code) {
  std::lock_guard l(cfgMu_);
  if (closed_) {
    code = kErrIO;
    return Error("the device is closed");
  }
  auto r = parseSet(body, conf_);
  if (!r) {
    code = r.error().code;
    return Error(r.error().msg + " (errno " + std::to_string(code) + ")");
  }
  auto& next = r->next;
  int64_t now = clk_.now();

  // The sockets first: they are what can still fail, and a failure must
  // leave everything as it was.
  if (up_ && r->fwmarkChanged) {
    if (Error e = io_->setMark(next.fwmark)) {
      code = kErrPortInUse;
      return Error("fwmark: " + e.msg);
    }
  }
  if (up_ && r->portChanged) {
    auto bound = io_->openUdp(next.port);
    if (!bound) {
      if (r->fwmarkChanged) io_->setMark(conf_.fwmark);
      code = kErrPortInUse;
      return Error("listen_port: " + bound.error());
    }
    boundPort_ = *bound;
  }

  auto old = snap();
  auto s = std::make_shared<snapshot>();
  if (r->keyChanged)
    s->id.set(next.priv);
  else
    s->id = old->id;

  std::vector<std::shared_ptr<peer>> gone;
  for (size_t i = 0; i < next.peers.size(); ++i) {
    auto& pc = next.peers[i];
    auto& chg = r->changes[i];
    std::shared_ptr<peer> p;
    if (!chg.fresh) {
      auto it = old->byKey.find(pc.pub);
      if (it != old->byKey.end()) p = old->peers[it->second];
    }
    if (!p) {
      p = std::make_shared<peer>();
      p->pub = pc.pub;
    }
    {
      std::lock_guard pl(p->mu);
      bool pskChanged = !(p->keys.psk == pc.psk);
      if (r->keyChanged || pskChanged || p->keys.pub != pc.pub || chg.fresh) p->keys.set(s->id, pc.pub, pc.psk);
      // A new static key ends every session made with the old one.
      if (r->keyChanged) clearSessions(*p);
      if (chg.ep) p->ep = chg.ep;
      if (p->keepalive != pc.keepalive) {
        p->keepalive = pc.keepalive;
        p->persistentAt = 0;
        if (pc.keepalive) arm(p->persistentAt, now + pc.keepalive * kSecond);
      }
    }
    s->byKey[pc.pub] = s->peers.size();
    for (auto& a : pc.allowed) s->routes.insert(a, uint32_t(s->peers.size()));
    s->peers.push_back(std::move(p));
  }
  for (auto& p : old->peers) {
    auto it = s->byKey.find(p->pub);
    if (it == s->byKey.end() || s->peers[it->second] != p) gone.push_back(p);
  }
  publish(s);
  conf_ = std::move(next);
  for (auto& p : gone) removePeer(*p);

  if (up_) {
    for (size_t i = 0; i < s->peers.size(); ++i) {
      if (r->changes[i].keepaliveOn) sendKeepalive(*s->peers[i]);
      sendStaged(*s->peers[i]);
    }
  }
  return {};
}

void device::removePeer(peer& p) {
  std::lock_guard pl(p.mu);
  p.removed = true;
  clearSessions(p);
  p.staged.clear();
  p.wanted = want::none;
  p.retransmitAt = p.keepaliveAt = p.newHandshakeAt = p.zeroKeysAt = p.persistentAt = 0;
}

// ---- lifecycle ----

Error device::up() {
  std::lock_guard l(cfgMu_);
  if (closed_) return Error("the device is closed");
  if (up_) return {};
  auto bound = io_->openUdp(conf_.port);
  if (!bound) return Error("couldn’t open the tunnel’s UDP socket: " + bound.error());
  boundPort_ = *bound;
  if (conf_.fwmark)
    if (Error e = io_->setMark(conf_.fwmark)) return Error("fwmark: " + e.msg);
  if (Error e = io_->up()) return e;
  mtu_ = io_->mtu();
  up_ = true;
  if (opt_.threads) {
    // A loop that throws ends alone; the device then counts as lost, so the
    // tunnel winds down rather than run on with a path missing.
    auto guarded = [this](void (device::*loop)()) {
      return [this, loop] {
        if (!caught([&] { (this->*loop)(); })) failed_ = true;
      };
    };
    threads_.emplace_back(guarded(&device::tunLoop));
    threads_.emplace_back(guarded(&device::udpLoop));
    threads_.emplace_back(guarded(&device::handshakeLoop));
    threads_.emplace_back(guarded(&device::timerLoop));
  }
  for (auto& p : snap()->peers) {
    bool ka;
    {
      std::lock_guard pl(p->mu);
      ka = p->keepalive != 0;
    }
    if (ka) sendKeepalive(*p);
    sendStaged(*p);
  }
  return {};
}

bool device::canBind() const { return io_ && io_->canBind(); }

Error device::bind4(uint32_t ifIndex) {
  std::lock_guard l(cfgMu_);
  if (closed_) return Error("the device is closed");
  return io_->bind4(ifIndex);
}

void device::roam() {
  {
    std::lock_guard l(cfgMu_);
    if (closed_ || !up_) return;
  }
  // The sockets keep no path of their own; a handshake now tells every peer
  // where this device is, and proves the new path, without waiting for the
  // rekey timers. The sessions carry on meanwhile.
  for (auto& p : snap()->peers) {
    std::lock_guard pl(p->mu);
    if (p->removed || !p->ep) continue;
    p->lastInitiationSent = kLongAgo;  // one sent through the old path is no reason to wait
    wantInitiation(*p, false);
  }
}

std::string device::lost() const {
  if (auto why = io_ ? io_->lost() : std::string(); !why.empty()) return why;
  // Nothing goes out through the tunnel any more, though handshakes and
  // keepalives still complete.
  if (tunEnded_) return "the adapter stopped working";
  if (failed_) return "the tunnel device stopped on an unexpected error";
  return {};
}

void device::close() {
  {
    std::lock_guard l(cfgMu_);
    if (closed_) return;
    closed_ = true;
  }
  stopping_ = true;
  {
    std::lock_guard l(hookMu_);
    onHandshake_ = nullptr;
  }
  if (io_) io_->close();
  {
    std::lock_guard l(qMu_);
    qCv_.notify_all();
  }
  {
    std::lock_guard l(timerMu_);
    timerKick_ = true;
    timerCv_.notify_all();
  }
  threads_.clear();  // joins
  auto s = snap();
  for (auto& p : s->peers) removePeer(*p);
  publish(std::make_shared<snapshot>());
  {
    std::unique_lock l(idxMu_);
    index_.clear();
  }
  std::lock_guard l(cfgMu_);
  conf_ = deviceConf{};
  io_.reset();  // the adapter goes with its I/O
}

// ---- index table ----

uint32_t device::newIndex(const indexEntry& e) {
  std::unique_lock l(idxMu_);
  for (;;) {
    uint32_t i = random32();
    if (index_.emplace(i, e).second) return i;
  }
}

void device::dropIndex(uint32_t i) {
  std::unique_lock l(idxMu_);
  index_.erase(i);
}

// ---- peers: state under p.mu ----

void device::arm(int64_t& timer, int64_t at) {
  timer = at;
  // Wake the timer thread only when it sleeps past this deadline.
  if (at < timerTarget_.load(std::memory_order_relaxed)) {
    std::lock_guard l(timerMu_);
    timerKick_ = true;
    timerCv_.notify_one();
  }
}

void device::wantInitiation(peer& p, bool retry) {
  if (p.removed) return;
  if (p.wanted != want::initiation) p.wanted = retry ? want::retry : want::initiation;
  if (!initiationsWanted_.exchange(true)) {
    std::lock_guard l(qMu_);
    qCv_.notify_one();
  }
}

void device::dropKeypair(std::shared_ptr<keypair>& kp) {
  if (!kp) return;
  dropIndex(kp->localIndex);
  kp.reset();
}

void device::clearSessions(peer& p) {
  if (p.initiationSent) dropIndex(p.hs.localIndex);
  p.initiationSent = false;
  p.hs = handshakeState{};
  dropKeypair(p.cur);
  dropKeypair(p.prev);
  dropKeypair(p.next);
}

// Timer events of the protocol, after a packet went out or came in.
void device::onSent(peer& p, bool data, int64_t now) {
  p.keepaliveAt = 0;  // anything authenticated sent stands in for a keepalive
  p.anotherKeepalive = false;
  if (data && !p.newHandshakeAt) arm(p.newHandshakeAt, now + kKeepaliveTimeout + kRekeyTimeout + random32() % kJitterMax);
  if (p.keepalive) arm(p.persistentAt, now + p.keepalive * kSecond);
}

void device::onReceived(peer& p, bool data, int64_t now) {
  p.newHandshakeAt = 0;  // the peer is alive
  if (data) {
    if (!p.keepaliveAt)
      arm(p.keepaliveAt, now + kKeepaliveTimeout);
    else
      p.anotherKeepalive = true;
  }
  if (p.keepalive) arm(p.persistentAt, now + p.keepalive * kSecond);
}

// ---- sending ----

bool device::sealAndSend(peer& p, std::span<packet> pkts, std::vector<packet>& out, int64_t now) {
  std::shared_ptr<keypair> kp;
  endpoint ep;
  bool anyData = false;
  for (auto& pk : pkts) anyData = anyData || pk.len;
  {
    std::lock_guard pl(p.mu);
    if (p.removed) return true;  // dropped
    kp = p.cur;
    if (!kp || !p.ep || now - kp->born >= kRejectAfterTime ||
        kp->sendCtr.load(std::memory_order_relaxed) + pkts.size() >= kRejectAfterMessages) {
      wantInitiation(p, false);
      return false;
    }
    ep = *p.ep;
    onSent(p, anyData, now);
    if (kp->sendCtr.load(std::memory_order_relaxed) + pkts.size() > kRekeyAfterMessages ||
        (kp->initiator && now - kp->born >= kRekeyAfterTime))
      wantInitiation(p, false);
  }
  int mtu = mtu_.load(std::memory_order_relaxed);
  uint64_t bytes = 0;
  out.clear();
  {
    std::lock_guard kl(kp->sendMu);
    for (auto& pk : pkts) {
      uint64_t ctr = kp->sendCtr.fetch_add(1, std::memory_order_relaxed);
      uint32_t padded = padTo(pk.len, mtu);
      std::memset(pk.data + pk.len, 0, padded - pk.len);
      uint8_t* h = pk.data - kDataHeader;
      h[0] = kData;
      h[1] = h[2] = h[3] = 0;
      putLe32(h + 4, kp->remoteIndex);
      putLe64(h + 8, ctr);
      kp->send.seal(ctr, pk.data, padded, pk.data + padded);
      packet d;
      d.data = h;
      d.len = kDataHeader + padded + kTagSize;
      d.ep = ep;
      bytes += d.len;
      out.push_back(d);
    }
  }
  io_->sendUdp(out);
  p.tx.fetch_add(bytes, std::memory_order_relaxed);
  return true;
}

void device::stage(peer& p, const packet& pkt) {
  std::vector<uint8_t> b(kHeadroom + pkt.len + kTailroom);
  std::memcpy(b.data() + kHeadroom, pkt.data, pkt.len);
  b.resize(kHeadroom + pkt.len);
  b.reserve(kHeadroom + pkt.len + kTailroom);
  std::lock_guard pl(p.mu);
  if (p.removed) return;
  if (p.staged.size() >= kMaxStaged) {
    p.staged.pop_front();
    drops_.stagedDropped++;
  }
  p.staged.push_back(std::move(b));
}

void device::sendStaged(peer& p) {
  std::deque<std::vector<uint8_t>> q;
  {
    std::lock_guard pl(p.mu);
    if (p.staged.empty()) return;
    q.swap(p.staged);
  }
  std::vector<packet> pkts, out;
  for (auto& b : q) {
    size_t len = b.size() - kHeadroom;
    b.resize(kHeadroom + len + kTailroom);
    pkts.push_back(packet{b.data() + kHeadroom, uint32_t(len), {}});
  }
  if (!sealAndSend(p, pkts, out, clk_.now())) {
    // Still no session: back to the front of the queue, in order.
    std::lock_guard pl(p.mu);
    if (p.removed) return;
    for (auto it = q.rbegin(); it != q.rend(); ++it) {
      it->resize(it->size() - kTailroom);
      p.staged.push_front(std::move(*it));
    }
    while (p.staged.size() > kMaxStaged) {
      p.staged.pop_front();
      drops_.stagedDropped++;
    }
  }
}

void device::sendKeepalive(peer& p) {
  bool staged;
  {
    std::lock_guard pl(p.mu);
    if (p.removed) return;
    staged = !p.staged.empty();
  }
  // Staged packets confirm the session as well as a keepalive would.
  if (staged) return sendStaged(p);
  uint8_t buf[kHeadroom + kTailroom];
  packet pk{buf + kHeadroom, 0, {}};
  std::vector<packet> out;
  // Without a session this asks for a handshake instead.
  sealAndSend(p, std::span<packet>(&pk, 1), out, clk_.now());
}

// ---- the adapter side ----

void device::handleTun(std::span<packet> pkts) {
  auto s = snap();
  int64_t now = clk_.now();
  route_.resize(pkts.size());
  for (size_t i = 0; i < pkts.size(); ++i) {
    auto& pk = pkts[i];
    const uint8_t* d = pk.data;
    peer* p = nullptr;
    if (pk.len >= 20 && d[0] >> 4 == 4)
      p = s->route(d + 16, false);
    else if (pk.len >= 40 && d[0] >> 4 == 6)
      p = s->route(d + 24, true);
    else
      drops_.malformed++;
    if (!p && pk.len >= 20) drops_.noRoute++;
    route_[i] = -1;
    if (p) route_[i] = int32_t(s->byKey.at(p->pub));
  }
  // Runs of packets for one peer, in order.
  for (size_t i = 0; i < pkts.size();) {
    int32_t r = route_[i];
    size_t j = i + 1;
    while (j < pkts.size() && route_[j] == r) ++j;
    if (r >= 0) {
      peer& p = *s->peers[size_t(r)];
      auto run = pkts.subspan(i, j - i);
      if (!sealAndSend(p, run, tunOut_, now))
        for (auto& pk : run) stage(p, pk);
    }
    i = j;
  }
}

// ---- the UDP side ----

void device::handleUdp(std::span<packet> pkts) {
  int64_t now = clk_.now();
  std::shared_ptr<const snapshot> s;
  udpOut_.clear();
  for (size_t i = 0; i < pkts.size();) {
    auto& pk = pkts[i];
    if (pk.len < 4 || pk.data[1] || pk.data[2] || pk.data[3]) {
      drops_.malformed++;
      ++i;
      continue;
    }
    uint8_t type = pk.data[0];
    if (type == kInitiation || type == kResponse || type == kCookieReply) {
      size_t want = type == kInitiation ? kInitiationSize : type == kResponse ? kResponseSize : kCookieReplySize;
      if (pk.len != want) {
        drops_.malformed++;
      } else {
        std::lock_guard l(qMu_);
        if (qCount_ == kHandshakeQueue) {
          drops_.queueFull++;
        } else {
          auto& it = queue_[(qHead_ + qCount_) % kHandshakeQueue];
          std::memcpy(it.buf, pk.data, pk.len);
          it.len = pk.len;
          it.src = pk.ep;
          ++qCount_;
          qCv_.notify_one();
        }
      }
      ++i;
      continue;
    }
    if (type != kData || pk.len < kMinDataSize) {
      drops_.malformed++;
      ++i;
      continue;
    }
    // A run of data packets for one session.
    uint32_t idx = le32(pk.data + 4);
    size_t j = i + 1;
    while (j < pkts.size() && pkts[j].len >= kMinDataSize && pkts[j].data[0] == kData && !pkts[j].data[1] &&
           !pkts[j].data[2] && !pkts[j].data[3] && le32(pkts[j].data + 4) == idx)
      ++j;
    auto run = pkts.subspan(i, j - i);
    i = j;
    indexEntry e;
    {
      std::shared_lock l(idxMu_);
      auto f = index_.find(idx);
      if (f != index_.end()) e = f->second;
    }
    if (!e.kp) {
      drops_.unknownIndex += run.size();
      continue;
    }
    keypair& kp = *e.kp;
    if (now - kp.born >= kRejectAfterTime) {
      drops_.expired += run.size();
      continue;
    }
    // Decrypt in place; the survivors keep their slot with len set to the
    // plaintext length, the rest get len 0 and a mark.
    size_t good = 0, data = 0;
    uint64_t bytes = 0;
    std::optional<endpoint> from;
    {
      std::lock_guard kl(kp.recvMu);
      for (auto& d : run) {
        uint64_t ctr = le64(d.data + 8);
        uint32_t clen = d.len - kMinDataSize;
        uint8_t* body = d.data + kDataHeader;
        if (!kp.replay.fresh(ctr, kRejectAfterMessages)) {
          drops_.replayed++;
          d.len = UINT32_MAX;
          continue;
        }
        if (!kp.recv.open(ctr, body, clen, body + clen)) {
          drops_.badAuth++;
          d.len = UINT32_MAX;
          continue;
        }
        if (!kp.replay.mark(ctr, kRejectAfterMessages)) {
          drops_.replayed++;
          d.len = UINT32_MAX;
          continue;
        }
        bytes += d.len;
        from = d.ep;
        d.data = body;
        d.len = clen;
        ++good;
        if (clen) ++data;
      }
    }
    if (!good) continue;
    peer& p = *e.p;
    bool confirmed = false;
    {
      std::lock_guard pl(p.mu);
      if (p.removed) continue;
      if (from && (!p.ep || !(*p.ep == *from))) p.ep = from;  // roaming
      if (p.next == e.kp) {
        // The initiator used the new session: it is confirmed.
        dropKeypair(p.prev);
        p.prev = std::move(p.cur);
        p.cur = std::move(p.next);
        p.retransmitAt = 0;
        p.attemptStart = 0;
        p.sentLastMinute = false;
        p.lastHandshake = clk_.wall();
        handshakeDone();
        confirmed = true;
      }
      onReceived(p, data > 0, now);
      if (p.cur == e.kp && kp.initiator && !p.sentLastMinute &&
          now - kp.born >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
        p.sentLastMinute = true;
        wantInitiation(p, false);
      }
    }
    p.rx.fetch_add(bytes, std::memory_order_relaxed);
    if (confirmed) sendStaged(p);
    if (!data) continue;
    if (!s) s = snap();
    for (auto& d : run) {
      if (d.len == UINT32_MAX || d.len == 0) continue;
      const uint8_t* ip = d.data;
      uint32_t total = 0;
      peer* owner = nullptr;
      if (d.len >= 20 && ip[0] >> 4 == 4) {
        total = uint32_t(ip[2]) << 8 | ip[3];
        if (total >= 20 && total <= d.len) owner = s->route(ip + 12, false);
      } else if (d.len >= 40 && ip[0] >> 4 == 6) {
        total = 40 + (uint32_t(ip[4]) << 8 | ip[5]);
        if (total <= d.len) owner = s->route(ip + 8, true);
      }
      if (!total || total > d.len) {
        drops_.malformed++;
        continue;
      }
      // Only addresses the peer may use get in.
      if (owner != &p) {
        drops_.badSource++;
        continue;
      }
      packet t;
      t.data = d.data;
      t.len = total;
      udpOut_.push_back(t);
    }
  }
  if (!udpOut_.empty()) io_->writeTun(udpOut_);
}

// ---- handshakes ----

bool device::allowSource(const endpoint& src, int64_t now) {
  // IPv6 sources share a bucket per /64.
  std::string k(reinterpret_cast<const char*>(src.ip.b.data()), src.ip.v6 ? 8 : 4);
  if (now - bucketsSwept_ > kSecond) {
    for (auto it = buckets_.begin(); it != buckets_.end();)
      it = now - it->second.last > kSecond ? buckets_.erase(it) : std::next(it);
    bucketsSwept_ = now;
  }
  auto it = buckets_.find(k);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kMaxBuckets) return false;
    buckets_.emplace(k, bucket{kMaxTokens - kTokenCost, now});
    return true;
  }
  auto& b = it->second;
  b.tokens = std::min(kMaxTokens, b.tokens + (now - b.last));
  b.last = now;
  if (b.tokens < kTokenCost) return false;
  b.tokens -= kTokenCost;
  return true;
}

size_t device::runHandshakes() {
  size_t done = 0;
  for (;;) {
    if (initiationsWanted_.exchange(false)) {
      auto s = snap();
      for (auto& p : s->peers) {
        want w;
        {
          std::lock_guard pl(p->mu);
          w = p->wanted;
          p->wanted = want::none;
        }
        if (w != want::none) {
          sendInitiation(p, w == want::retry);
          ++done;
        }
      }
    }
    hsItem item;
    size_t depth;
    {
      std::lock_guard l(qMu_);
      if (!qCount_) return done;
      item = queue_[qHead_];
      qHead_ = (qHead_ + 1) % kHandshakeQueue;
      depth = qCount_--;
    }
    int64_t now = clk_.now();
    if (depth >= kUnderLoadAt) underLoadUntil_ = now + kSecond;
    handleMessage(item, now < underLoadUntil_);
    ++done;
    if (stopping_) return done;
  }
}

void device::handleMessage(hsItem& item, bool underLoad) {
  auto s = snap();
  if (item.buf[0] == kCookieReply) return onCookieReply(item);
  if (!s->id.valid) return;
  if (!mac1Valid(item.buf, item.len, s->id.mac1Key)) {
    drops_.badMac++;
    return;
  }
  if (underLoad) {
    int64_t now = clk_.now();
    uint8_t src[18];
    size_t n = srcBytes(item.src, src);
    if (!cookies_.mac2Ok(item.buf, item.len, now, src, n)) {
      uint8_t reply[kCookieReplySize];
      cookies_.makeReply(reply, item.buf, item.len, s->id.cookieKey, now, src, n);
      packet pk{reply, kCookieReplySize, item.src};
      io_->sendUdp(std::span<const packet>(&pk, 1));
      drops_.cookiesSent++;
      return;
    }
    if (!allowSource(item.src, now)) {
      drops_.rateLimited++;
      return;
    }
  }
  if (item.buf[0] == kInitiation)
    onInitiation(item, *s);
  else
    onResponse(item, *s);
}

void device::sendInitiation(const std::shared_ptr<peer>& pp, bool retry) {
  peer& p = *pp;
  auto s = snap();
  int64_t now = clk_.now();
  peerKeys keys;
  endpoint ep;
  {
    std::lock_guard pl(p.mu);
    if (p.removed) return;
    if (!retry) p.attemptStart = now;
    if (now - p.lastInitiationSent < kRekeyTimeout) return;
    if (!p.ep || !s->id.valid) return;
    p.lastInitiationSent = now;
    keys = p.keys;
    ep = *p.ep;
  }
  // The costly part runs without the peer's lock.
  secret32 eph;
  newPrivate(eph.data());
  uint8_t ts[12];
  tai64n(ts, clk_.wall());
  uint32_t idx = newIndex(indexEntry{pp, nullptr});
  handshakeState hs;
  uint8_t msg[kInitiationSize];
  if (!createInitiation(msg, hs, s->id, keys, idx, eph.data(), ts)) {
    dropIndex(idx);
    drops_.handshakeRefused++;
    return;
  }
  {
    std::lock_guard pl(p.mu);
    if (p.removed) {
      dropIndex(idx);
      return;
    }
    if (p.initiationSent) dropIndex(p.hs.localIndex);
    p.hs = hs;
    p.initiationSent = true;
    bool cookie = now - p.cookieAt < kCookieValid;
    addMacs(msg, kInitiationSize, keys.mac1Key, cookie ? p.cookie : nullptr, p.lastMac1);
    p.haveLastMac1 = true;
    onSent(p, false, now);
    arm(p.retransmitAt, now + kRekeyTimeout + random32() % kJitterMax);
  }
  packet pk{msg, kInitiationSize, ep};
  io_->sendUdp(std::span<const packet>(&pk, 1));
  p.tx.fetch_add(kInitiationSize, std::memory_order_relaxed);
}

void device::onInitiation(hsItem& item, const snapshot& s) {
  int64_t now = clk_.now();
  peer* found = nullptr;
  peerKeys keys;
  handshakeState hs;
  initiationSeen seen;
  bool ok = consumeInitiation(item.buf, hs, seen, s.id, [&](const key& pub) -> const peerKeys* {
    found = s.find(pub);
    if (!found) return nullptr;
    std::lock_guard pl(found->mu);
    keys = found->keys;
    return &keys;
  });
  if (!ok) {
    drops_.handshakeRefused++;
    return;
  }
  std::shared_ptr<peer> pp = s.peers[s.byKey.at(found->pub)];
  peer& p = *pp;
  {
    std::lock_guard pl(p.mu);
    // Replayed or flooded initiations are refused: the timestamp must grow,
    // and one peer gets at most one handshake every 20 ms.
    if (p.removed || std::memcmp(seen.timestamp, p.lastTimestamp, 12) <= 0 ||
        now - p.lastInitiationTaken < kInitiationsEvery) {
      drops_.handshakeRefused++;
      return;
    }
    std::memcpy(p.lastTimestamp, seen.timestamp, 12);
    p.lastInitiationTaken = now;
  }
  secret32 eph;
  newPrivate(eph.data());
  uint32_t idx = newIndex(indexEntry{pp, nullptr});
  uint8_t msg[kResponseSize];
  if (!createResponse(msg, hs, keys, idx, eph.data())) {
    dropIndex(idx);
    drops_.handshakeRefused++;
    return;
  }
  auto kp = keypair::from(hs, false, idx, now);
  {
    std::unique_lock l(idxMu_);
    index_[idx] = indexEntry{pp, kp};
  }
  {
    std::lock_guard pl(p.mu);
    if (p.removed) {
      dropIndex(idx);
      return;
    }
    if (p.initiationSent) dropIndex(p.hs.localIndex);
    p.initiationSent = false;
    p.hs = handshakeState{};
    dropKeypair(p.next);
    dropKeypair(p.prev);
    p.next = kp;
    p.ep = item.src;
    bool cookie = now - p.cookieAt < kCookieValid;
    addMacs(msg, kResponseSize, keys.mac1Key, cookie ? p.cookie : nullptr, p.lastMac1);
    p.haveLastMac1 = true;
    onReceived(p, false, now);
    onSent(p, false, now);
    arm(p.zeroKeysAt, now + 3 * kRejectAfterTime);
  }
  packet pk{msg, kResponseSize, item.src};
  io_->sendUdp(std::span<const packet>(&pk, 1));
  p.rx.fetch_add(kInitiationSize, std::memory_order_relaxed);
  p.tx.fetch_add(kResponseSize, std::memory_order_relaxed);
}

void device::onResponse(hsItem& item, const snapshot& s) {
  int64_t now = clk_.now();
  uint32_t receiver = le32(item.buf + 8);
  indexEntry e;
  {
    std::shared_lock l(idxMu_);
    auto f = index_.find(receiver);
    if (f != index_.end()) e = f->second;
  }
  if (!e.p || e.kp) {
    drops_.unknownIndex++;
    return;
  }
  peer& p = *e.p;
  handshakeState hs;
  peerKeys keys;
  {
    std::lock_guard pl(p.mu);
    if (p.removed || !p.initiationSent || p.hs.localIndex != receiver) {
      drops_.handshakeRefused++;
      return;
    }
    hs = p.hs;
    keys = p.keys;
  }
  if (!consumeResponse(item.buf, hs, s.id, keys)) {
    drops_.handshakeRefused++;
    return;
  }
  auto kp = keypair::from(hs, true, receiver, now);
  {
    std::lock_guard pl(p.mu);
    // Another message may have moved the handshake on meanwhile.
    if (p.removed || !p.initiationSent || p.hs.localIndex != receiver) {
      drops_.handshakeRefused++;
      return;
    }
    p.initiationSent = false;
    p.hs = handshakeState{};
    {
      std::unique_lock l(idxMu_);
      index_[receiver] = indexEntry{e.p, kp};
    }
    if (p.next) {
      dropKeypair(p.cur);
      p.prev = std::move(p.next);
    } else {
      dropKeypair(p.prev);
      p.prev = std::move(p.cur);
    }
    p.cur = kp;
    p.ep = item.src;
    p.retransmitAt = 0;
    p.attemptStart = 0;
    p.sentLastMinute = false;
    p.lastHandshake = clk_.wall();
    handshakeDone();
    onReceived(p, false, now);
    arm(p.zeroKeysAt, now + 3 * kRejectAfterTime);
  }
  p.rx.fetch_add(kResponseSize, std::memory_order_relaxed);
  // Confirm the session at once: with what waited for it, or a keepalive.
  sendKeepalive(p);
}

void device::onCookieReply(hsItem& item) {
  uint32_t receiver = le32(item.buf + 4);
  indexEntry e;
  {
    std::shared_lock l(idxMu_);
    auto f = index_.find(receiver);
    if (f != index_.end()) e = f->second;
  }
  if (!e.p) {
    drops_.unknownIndex++;
    return;
  }
  peer& p = *e.p;
  std::lock_guard pl(p.mu);
  uint8_t c[16];
  if (!p.haveLastMac1 || !openCookieReply(item.buf, p.keys.cookieKey, p.lastMac1, c)) {
    drops_.badAuth++;
    return;
  }
  // One cookie per MAC1 sent; the next handshake message carries MAC2.
  p.haveLastMac1 = false;
  std::memcpy(p.cookie, c, 16);
  p.cookieAt = clk_.now();
}

// ---- timers ----

int64_t device::tick() {
  auto s = snap();
  int64_t now = clk_.now();
  int64_t next = kNever;
  mtu_ = io_ ? io_->mtu() : 0;
  for (auto& pp : s->peers) {
    peer& p = *pp;
    bool keepalive = false, staged = false;
    {
      std::lock_guard pl(p.mu);
      if (p.removed) continue;
      if (p.retransmitAt && now >= p.retransmitAt) {
        p.retransmitAt = 0;
        if (now - p.attemptStart >= kRekeyAttemptTime) {
          // Given up: what waited is dropped; keys go in a while.
          drops_.stagedDropped += p.staged.size();
          p.staged.clear();
          p.keepaliveAt = 0;
          if (!p.zeroKeysAt) p.zeroKeysAt = now + 3 * kRejectAfterTime;
        } else {
          wantInitiation(p, true);
        }
      }
      if (p.keepaliveAt && now >= p.keepaliveAt) {
        p.keepaliveAt = 0;
        keepalive = true;
        if (p.anotherKeepalive) {
          p.anotherKeepalive = false;
          p.keepaliveAt = now + kKeepaliveTimeout;
        }
      }
      if (p.newHandshakeAt && now >= p.newHandshakeAt) {
        // Data went out and nothing came back: try a new session.
        p.newHandshakeAt = 0;
        wantInitiation(p, false);
      }
      if (p.zeroKeysAt && now >= p.zeroKeysAt) {
        p.zeroKeysAt = 0;
        clearSessions(p);
      }
      if (p.persistentAt && now >= p.persistentAt) {
        p.persistentAt = 0;
        if (p.keepalive) keepalive = true;
      }
      staged = !p.staged.empty() && p.cur;
      for (int64_t t : {p.retransmitAt, p.keepaliveAt, p.newHandshakeAt, p.zeroKeysAt, p.persistentAt})
        if (t) next = std::min(next, t);
    }
    if (keepalive) sendKeepalive(p);
    if (staged) sendStaged(p);
  }
  return next;
}

// ---- threads ----

void device::tunLoop() {
  std::vector<packet> batch(kBatch);
  while (!stopping_) {
    size_t n = io_->readTun(batch);
    if (!n) break;
    handleTun(std::span<packet>(batch.data(), n));
  }
  // Reads end only at close(); any other end is an adapter gone bad.
  if (!stopping_) tunEnded_ = true;
}

void device::udpLoop() {
  std::vector<packet> batch(kBatch);
  while (!stopping_) {
    size_t n = io_->recvUdp(batch);
    if (!n) break;
    handleUdp(std::span<packet>(batch.data(), n));
  }
}

void device::handshakeLoop() {
  while (!stopping_) {
    {
      std::unique_lock l(qMu_);
      qCv_.wait(l, [&] { return stopping_ || qCount_ || initiationsWanted_; });
    }
    if (stopping_) break;
    runHandshakes();
  }
}

void device::timerLoop() {
  while (!stopping_) {
    {
      // Anything armed while the timers run wakes the next wait at once.
      std::lock_guard l(timerMu_);
      timerKick_ = false;
      timerTarget_ = kNever;
    }
    int64_t next = tick();
    int64_t now = clk_.now();
    int64_t wait = std::clamp<int64_t>(next == kNever ? 10 * kSecond : next - now, 0, 10 * kSecond);
    std::unique_lock l(timerMu_);
    timerTarget_ = now + wait;
    timerCv_.wait_for(l, std::chrono::nanoseconds(wait), [&] { return timerKick_ || stopping_.load(); });
  }
}

}  // namespace heron::wg
