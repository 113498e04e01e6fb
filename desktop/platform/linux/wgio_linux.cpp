#include "platform/linux/wgio_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/linux/rtnl_linux.h"
#include "tunnel/wireguard/gso.h"

// The TUN device's virtio-net header, declared here: linux/virtio_net.h does
// not compile as C++. USO is newer than Debian 12's kernel headers.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#define TUN_F_USO6 0x40
#endif

namespace {
struct virtio_net_hdr {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len, gso_size, csum_start, csum_offset;
};
static_assert(sizeof(virtio_net_hdr) == 10);
constexpr uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1, VIRTIO_NET_HDR_F_DATA_VALID = 2;
constexpr uint8_t VIRTIO_NET_HDR_GSO_NONE = 0, VIRTIO_NET_HDR_GSO_TCPV4 = 1, VIRTIO_NET_HDR_GSO_TCPV6 = 4,
                  VIRTIO_NET_HDR_GSO_UDP_L4 = 5, VIRTIO_NET_HDR_GSO_ECN = 0x80;
}  // namespace

namespace heron {

namespace {

using wg::kHeadroom;
using wg::kTailroom;
using wg::packet;

constexpr int kSockBuf = 4 << 20;
constexpr size_t kTunSlots = 128;
constexpr size_t kUdpMsgs = 32;       // datagrams (or coalesced runs) per receive call
constexpr size_t kUdpBuf = 65536;     // room for one coalesced run
constexpr size_t kGsoMaxSegs = 64;
constexpr size_t kGsoMaxBytes = 65000;
constexpr size_t kVnet = sizeof(virtio_net_hdr);
constexpr size_t kTunBig = kVnet + 65536;  // one offloaded super-packet

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

struct fd {
  int v = -1;
  fd() = default;
  explicit fd(int x) : v(x) {}
  fd(fd&& o) noexcept : v(o.v) { o.v = -1; }
  fd& operator=(fd&& o) noexcept {
    if (this != &o) {
      reset();
      v = o.v;
      o.v = -1;
    }
    return *this;
  }
  ~fd() { reset(); }
  void reset() {
    if (v >= 0) ::close(v);
    v = -1;
  }
};

void toSockaddr(const wg::endpoint& e, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  if (e.ip.v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(e.port);
    std::memcpy(&s6->sin6_addr, e.ip.b.data(), 16);
    len = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(e.port);
    std::memcpy(&s4->sin_addr, e.ip.b.data(), 4);
    len = sizeof *s4;
  }
}

wg::endpoint fromSockaddr(const sockaddr_storage& ss) {
  wg::endpoint e;
  if (ss.ss_family == AF_INET6) {
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    e.ip.v6 = true;
    std::memcpy(e.ip.b.data(), &s6->sin6_addr, 16);
    e.port = ntohs(s6->sin6_port);
  } else {
    auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
    std::memcpy(e.ip.b.data(), &s4->sin_addr, 4);
    e.port = ntohs(s4->sin_port);
  }
  return e;
}

class linuxWgIO : public wg::packetIO {
 public:
  linuxWgIO(fd tun, bool vnet, fd closing, fd wake, uint32_t index, std::string name, wgIOOptions opt)
      : tun_(std::move(tun)),
        vnet_(vnet),
        closing_(std::move(closing)),
        wake_(std::move(wake)),
        index_(index),
        name_(std::move(name)),
        opt_(std::move(opt)) {
    gso_ = gro_ = opt_.udpOffload;
    ctl_ = fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    mtuCache_ = queryMtu();
    sizeTunSlots(mtuCache_);
    udpArena_.resize(kUdpMsgs * (kHeadroom + kUdpBuf + kTailroom));
    if (vnet_) tunBig_.resize(kTunBig);
  }

  // ---- the adapter ----

  size_t readTun(std::span<packet> out) override {
    if (out.empty()) return 0;
    if (int m = mtuCache_.load(std::memory_order_relaxed); size_t(m) + kHeadroom + kTailroom > tunSlot_) sizeTunSlots(m);
    if (vnet_) return readTunOffload(out);
    size_t n = 0;
    for (;;) {
      while (n < out.size() && n < kTunSlots) {
        uint8_t* at = tunArena_.data() + n * tunSlot_ + kHeadroom;
        ssize_t r = ::read(tun_.v, at, tunSlot_ - kHeadroom - kTailroom);
        if (r < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) break;
          if (closed_) return 0;
          if (errno == EBADFD || errno == EIO || errno == ENODEV) return gone(errno);
          logOnce("reading from the adapter", errno);
          break;
        }
        if (r == 0) continue;
        out[n].data = at;
        out[n].len = uint32_t(r);
        ++n;
      }
      if (n) return n;
      pollfd p[2] = {{tun_.v, POLLIN, 0}, {closing_.v, POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) return 0;
      if (closed_ || p[1].revents) return 0;
      if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return gone(EBADFD);
    }
  }

  void writeTun(std::span<const packet> pkts) override {
    if (vnet_) return writeTunOffload(pkts);
    for (auto& p : pkts) {
      for (;;) {
        ssize_t r = ::write(tun_.v, p.data, p.len);
        if (r >= 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          // The adapter's queue is full: wait a moment for room.
          pollfd q{tun_.v, POLLOUT, 0};
          if (poll(&q, 1, 100) > 0 && !closed_) continue;
          break;
        }
        // Malformed packets (EINVAL) are the peer's, not ours to report.
        if (errno != EINVAL) logOnce("writing to the adapter", errno);
        break;
      }
    }
  }

  int mtu() override {
    int m = queryMtu();
    if (m) mtuCache_ = m;
    return m;
  }

  // ---- UDP ----

  std::expected<uint16_t, std::string> openUdp(uint16_t port) override {
    // Both families on one port; with port 0 the kernel picks, and IPv6 may
    // find that port taken, so try a few.
    for (int attempt = 0; attempt < 10; ++attempt) {
      auto s4 = openSock(AF_INET, port);
      if (!s4) return std::unexpected(s4.error());
      uint16_t got = boundPort(s4->v);
      auto s6 = openSock(AF_INET6, got);
      if (!s6 && port == 0 && errno == EADDRINUSE) continue;
      std::lock_guard l(sockMu_);
      // The reader may still be polling the old sockets: they are closed
      // later, so their numbers are not reused under it.
      retired_.push_back(std::move(s4_));
      retired_.push_back(std::move(s6_));
      while (retired_.size() > 8) retired_.pop_front();
      s4_ = std::move(*s4);
      // A system without IPv6 still gets IPv4.
      s6_ = s6 ? std::move(*s6) : fd();
      port_ = got;
      bumpWake();
      return got;
    }
    return std::unexpected(std::string("no free port for both address families"));
  }

  size_t recvUdp(std::span<packet> out) override {
    for (;;) {
      if (closed_) return 0;
      // Segments left over from the last coalesced read come first.
      if (pendAt_ < pend_.size()) {
        size_t n = std::min(out.size(), pend_.size() - pendAt_);
        std::copy(pend_.begin() + long(pendAt_), pend_.begin() + long(pendAt_ + n), out.begin());
        pendAt_ += n;
        return n;
      }
      int s4, s6;
      {
        std::lock_guard l(sockMu_);
        s4 = s4_.v;
        s6 = s6_.v;
      }
      pollfd p[4] = {{closing_.v, POLLIN, 0}, {wake_.v, POLLIN, 0}, {s4, POLLIN, 0}, {s6, POLLIN, 0}};
      int r = poll(p, 4, -1);
      if (r < 0 && errno != EINTR) return 0;
      if (closed_ || p[0].revents) return 0;
      if (p[1].revents) {
        drainWake();
        continue;  // the sockets changed
      }
      pend_.clear();
      pendAt_ = 0;
      size_t used = 0;
      for (int i = 2; i < 4; ++i)
        if (p[i].fd >= 0 && (p[i].revents & POLLIN)) used += receive(p[i].fd, used);
    }
  }

  void sendUdp(std::span<const packet> pkts) override {
    // Scratch per calling thread: several threads send.
    thread_local std::vector<mmsghdr> msgs;
    thread_local std::vector<iovec> iovs;
    thread_local std::vector<sockaddr_storage> addrs;
    thread_local std::vector<std::array<char, CMSG_SPACE(sizeof(uint16_t))>> ctrls;
    int s4, s6;
    {
      std::lock_guard l(sockMu_);
      s4 = s4_.v;
      s6 = s6_.v;
    }
    bool gso = gso_.load(std::memory_order_relaxed);
    for (size_t i = 0; i < pkts.size();) {
      // One call per family; inside it, one message per run of equal-sized
      // datagrams to one destination, which the kernel segments (GSO).
      bool v6 = pkts[i].ep.ip.v6;
      size_t j = i;
      while (j < pkts.size() && pkts[j].ep.ip.v6 == v6) ++j;
      iovs.resize(j - i);
      for (size_t k = i; k < j; ++k) iovs[k - i] = {pkts[k].data, pkts[k].len};
      msgs.clear();
      addrs.resize(j - i);
      ctrls.resize(j - i);
      for (size_t k = i; k < j;) {
        size_t n = runLength(pkts.subspan(0, j), k, gso);
        size_t m = msgs.size();
        msgs.push_back({});
        auto& h = msgs[m].msg_hdr;
        socklen_t alen;
        toSockaddr(pkts[k].ep, addrs[m], alen);
        h.msg_name = &addrs[m];
        h.msg_namelen = alen;
        h.msg_iov = &iovs[k - i];
        h.msg_iovlen = n;
        if (n > 1) {
          h.msg_control = ctrls[m].data();
          h.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
          auto* c = CMSG_FIRSTHDR(&h);
          c->cmsg_level = SOL_UDP;
          c->cmsg_type = UDP_SEGMENT;
          c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
          uint16_t seg = uint16_t(pkts[k].len);
          std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
        }
        k += n;
      }
      int s = v6 ? s6 : s4;
      if (s >= 0) sendAll(s, msgs.data(), msgs.size(), gso);
      i = j;
    }
  }

  Error setMark(uint32_t mark) override {
    std::lock_guard l(sockMu_);
    for (int s : {s4_.v, s6_.v})
      if (s >= 0 && setsockopt(s, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return Error(errnoText("fwmark"));
    mark_ = mark;
    return {};
  }

  bool canBind() const override { return true; }

  Error bind4(uint32_t ifIndex) override {
    std::lock_guard l(sockMu_);
    int idx = int(ifIndex);
    if (s4_.v >= 0 && setsockopt(s4_.v, SOL_SOCKET, SO_BINDTOIFINDEX, &idx, sizeof idx) != 0)
      return Error(errnoText("bind"));
    bound4_ = ifIndex;
    return {};
  }

  Error up() override { return rtnl::setLinkUp(index_); }

  std::string lost() const override {
    std::lock_guard l(lostMu_);
    return lost_;
  }

  void close() override {
    closed_ = true;
    // Never read back: every later poll sees it.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(closing_.v, &one, sizeof one);
  }

 private:
  // The TUN device is gone for good: deleted under us (`ip link delete`),
  // its descriptor then reads EBADFD and polls POLLERR. Gives 0 for the read.
  size_t gone(int err) {
    std::lock_guard l(lostMu_);
    if (lost_.empty())
      lost_ = err == EBADFD || err == ENODEV
                  ? "the " + name_ + " adapter was removed"
                  : "the " + name_ + " adapter stopped working (" + std::strerror(err) + ")";
    return 0;
  }

  // The adapter with offloads: reads may be TCP or UDP super-packets, split
  // here; writes merge runs of TCP segments into one.
  size_t readTunOffload(std::span<packet> out) {
    size_t n = 0, cap = tunSlot_ - kHeadroom - kTailroom;
    for (;;) {
      while (n < out.size() && n < kTunSlots) {
        uint8_t* at = tunArena_.data() + n * tunSlot_ + kHeadroom;
        if (splitting_) {
          size_t len = seg_.next(at, cap);
          if (len) {
            out[n].data = at;
            out[n].len = uint32_t(len);
            ++n;
          }
          // Done, or a segment larger than the MTU: the rest goes.
          if (!len || seg_.done()) splitting_ = false;
          continue;
        }
        ssize_t r = ::read(tun_.v, tunBig_.data(), tunBig_.size());
        if (r < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) break;
          if (closed_) return 0;
          if (errno == EBADFD || errno == EIO || errno == ENODEV) return gone(errno);
          logOnce("reading from the adapter", errno);
          break;
        }
        if (size_t(r) <= kVnet) continue;
        virtio_net_hdr h;
        std::memcpy(&h, tunBig_.data(), kVnet);
        wg::offloadInfo info;
        const uint8_t* pkt = tunBig_.data() + kVnet;
        switch (h.gso_type & ~VIRTIO_NET_HDR_GSO_ECN) {
          case VIRTIO_NET_HDR_GSO_NONE: break;
          case VIRTIO_NET_HDR_GSO_TCPV4: info.gso = wg::offloadInfo::tcp4; break;
          case VIRTIO_NET_HDR_GSO_TCPV6: info.gso = wg::offloadInfo::tcp6; break;
          case VIRTIO_NET_HDR_GSO_UDP_L4: info.gso = pkt[0] >> 4 == 6 ? wg::offloadInfo::udp6 : wg::offloadInfo::udp4; break;
          default: continue;  // nothing else was offered
        }
        info.needsCsum = h.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM;
        info.gsoSize = h.gso_size;
        info.hdrLen = h.hdr_len;
        info.csumStart = h.csum_start;
        info.csumOffset = h.csum_offset;
        splitting_ = seg_.start(pkt, size_t(r) - kVnet, info);
      }
      if (n) return n;
      pollfd p[2] = {{tun_.v, POLLIN, 0}, {closing_.v, POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) return 0;
      if (closed_ || p[1].revents) return 0;
      if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return gone(EBADFD);
    }
  }

  void writeTunOffload(std::span<const packet> pkts) {
    merge_.plan(pkts);
    std::vector<iovec>& iov = writeIov_;
    for (auto& o : merge_.outputs()) {
      virtio_net_hdr h{};
      iov.clear();
      iov.push_back({&h, kVnet});
      if (o.run < 0) {
        // Authenticated by the tunnel, as the kernel's WireGuard trusts it too.
        h.flags = VIRTIO_NET_HDR_F_DATA_VALID;
        iov.push_back({pkts[size_t(o.single)].data, pkts[size_t(o.single)].len});
      } else {
        auto& r = merge_.run(o.run);
        h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
        h.gso_type = r.info.gso == wg::offloadInfo::tcp6 ? VIRTIO_NET_HDR_GSO_TCPV6 : VIRTIO_NET_HDR_GSO_TCPV4;
        h.hdr_len = r.info.hdrLen;
        h.gso_size = r.info.gsoSize;
        h.csum_start = r.info.csumStart;
        h.csum_offset = r.info.csumOffset;
        iov.push_back({const_cast<uint8_t*>(r.header), r.headerLen});
        for (auto& [p, len] : r.pieces) iov.push_back({const_cast<uint8_t*>(p), len});
      }
      for (;;) {
        ssize_t w = ::writev(tun_.v, iov.data(), int(iov.size()));
        if (w >= 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          pollfd q{tun_.v, POLLOUT, 0};
          if (poll(&q, 1, 100) > 0 && !closed_) continue;
          break;
        }
        if (errno != EINVAL) logOnce("writing to the adapter", errno);
        break;
      }
    }
  }

  static size_t runLength(std::span<const packet> pkts, size_t i, bool gso) {
    size_t j = i + 1, bytes = pkts[i].len;
    if (gso)
      while (j < pkts.size() && j - i < kGsoMaxSegs && pkts[j].ep == pkts[i].ep && pkts[j - 1].len == pkts[i].len &&
             pkts[j].len <= pkts[i].len && bytes + pkts[j].len <= kGsoMaxBytes)
        bytes += pkts[j++].len;
    return j - i;
  }

  void sendAll(int s, mmsghdr* m, size_t n, bool gso) {
    while (n) {
      int r = sendmmsg(s, m, unsigned(n), 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (gso && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT) && m[0].msg_hdr.msg_controllen) {
          // This path cannot segment: send these one by one from now on.
          gso_ = false;
          logOnce("UDP segmentation offload unavailable", errno);
          for (size_t k = 0; k < n; ++k) splitSend(s, m[k].msg_hdr);
          return;
        }
        if (errno == EAGAIN || errno == ENOBUFS) {
          pollfd q{s, POLLOUT, 0};
          if (poll(&q, 1, 100) > 0 && !closed_) continue;
        } else if (errno != ECONNREFUSED && errno != EHOSTUNREACH && errno != ENETUNREACH) {
          logOnce("sending UDP", errno);
        }
        // Skip the message that failed; the rest still go.
        ++m;
        --n;
        continue;
      }
      m += r;
      n -= size_t(r);
    }
  }

  void splitSend(int s, msghdr h) {
    iovec* iov = h.msg_iov;
    size_t cnt = h.msg_iovlen;
    h.msg_control = nullptr;
    h.msg_controllen = 0;
    for (size_t i = 0; i < cnt; ++i) {
      h.msg_iov = &iov[i];
      h.msg_iovlen = 1;
      while (sendmsg(s, &h, 0) < 0 && errno == EINTR) {
      }
    }
  }

  // Reads what the socket has into the arena from message slot `first`;
  // gives the slots used.
  size_t receive(int s, size_t first) {
    if (first >= kUdpMsgs) return 0;
    size_t n = kUdpMsgs - first;
    mmsghdr msgs[kUdpMsgs];
    iovec iov[kUdpMsgs];
    sockaddr_storage from[kUdpMsgs];
    alignas(cmsghdr) char ctrl[kUdpMsgs][CMSG_SPACE(sizeof(int))];
    size_t slot = kHeadroom + kUdpBuf + kTailroom;
    for (size_t i = 0; i < n; ++i) {
      std::memset(&msgs[i], 0, sizeof msgs[i]);
      iov[i] = {udpArena_.data() + (first + i) * slot + kHeadroom, kUdpBuf};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_control = ctrl[i];
      msgs[i].msg_hdr.msg_controllen = sizeof ctrl[i];
    }
    int r = recvmmsg(s, msgs, unsigned(n), MSG_DONTWAIT, nullptr);
    if (r <= 0) {
      if (r < 0 && errno != EAGAIN && errno != EINTR && errno != ECONNREFUSED) logOnce("receiving UDP", errno);
      return 0;
    }
    for (int i = 0; i < r; ++i) {
      auto& h = msgs[i].msg_hdr;
      size_t len = msgs[i].msg_len;
      if (h.msg_flags & MSG_TRUNC) continue;
      size_t seg = len;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c))
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int g;
          std::memcpy(&g, CMSG_DATA(c), sizeof g);
          if (g > 0) seg = size_t(g);
        }
      auto ep = fromSockaddr(from[i]);
      uint8_t* base = static_cast<uint8_t*>(iov[i].iov_base);
      for (size_t off = 0; off < len; off += seg) {
        packet p;
        p.data = base + off;
        p.len = uint32_t(std::min(seg, len - off));
        p.ep = ep;
        pend_.push_back(p);
      }
    }
    return size_t(r);
  }

  std::expected<fd, std::string> openSock(int family, uint16_t port) {
    fd s(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.v < 0) return std::unexpected(errnoText("UDP socket"));
    int one = 1;
    if (family == AF_INET6) setsockopt(s.v, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    int buf = kSockBuf;
    // Beyond rmem_max only with CAP_NET_ADMIN; the plain call is capped.
    if (setsockopt(s.v, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0)
      setsockopt(s.v, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    if (setsockopt(s.v, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf) != 0)
      setsockopt(s.v, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    if (gro_ && setsockopt(s.v, IPPROTO_UDP, UDP_GRO, &one, sizeof one) != 0) gro_ = false;
    // A send waits for buffer room at most this long, so no thread of the
    // device is held up for good (the device's stop waits for its threads).
    timeval tv{0, 200 * 1000};
    setsockopt(s.v, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (mark_) setsockopt(s.v, SOL_SOCKET, SO_MARK, &mark_, sizeof mark_);
    if (family == AF_INET && bound4_) {
      int idx = int(bound4_);
      setsockopt(s.v, SOL_SOCKET, SO_BINDTOIFINDEX, &idx, sizeof idx);
    }
    sockaddr_storage ss{};
    socklen_t len;
    wg::endpoint any;
    any.ip.v6 = family == AF_INET6;
    any.port = port;
    toSockaddr(any, ss, len);
    if (::bind(s.v, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      int e = errno;
      auto msg = errnoText("UDP bind");
      errno = e;
      return std::unexpected(msg);
    }
    return s;
  }

  static uint16_t boundPort(int s) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
    return fromSockaddr(ss).port;
  }

  int queryMtu() {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    if (ctl_.v < 0 || ioctl(ctl_.v, SIOCGIFMTU, &ifr) != 0) return 0;
    return ifr.ifr_mtu;
  }

  void sizeTunSlots(int mtu) {
    tunSlot_ = kHeadroom + std::max<size_t>(size_t(mtu), 1500) + kTailroom;
    tunSlot_ = (tunSlot_ + 63) & ~size_t(63);
    tunArena_.assign(kTunSlots * tunSlot_, 0);
  }

  void bumpWake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_.v, &one, sizeof one);
  }
  void drainWake() {
    uint64_t v;
    [[maybe_unused]] ssize_t r = ::read(wake_.v, &v, sizeof v);
  }

  // Each kind of failure is logged once, not per packet.
  void logOnce(const char* what, int err) {
    std::lock_guard l(logMu_);
    std::string key = std::string(what) + std::to_string(err);
    for (auto& k : logged_)
      if (k == key) return;
    if (logged_.size() < 32) logged_.push_back(key);
    std::string msg = std::string(what) + ": " + std::strerror(err);
    if (opt_.log)
      opt_.log(msg);
    else
      std::fprintf(stderr, "heron: %s\n", msg.c_str());
  }

  fd tun_;
  bool vnet_;
  fd closing_, wake_, ctl_;  // closing_: set once by close(); wake_: the sockets changed
  std::vector<uint8_t> tunBig_;
  wg::segmenter seg_;
  bool splitting_ = false;
  wg::coalescer merge_;
  std::vector<iovec> writeIov_;
  uint32_t index_;
  std::string name_;
  wgIOOptions opt_;
  std::atomic<bool> closed_{false};
  mutable std::mutex lostMu_;
  std::string lost_;
  std::atomic<int> mtuCache_{0};
  std::vector<uint8_t> tunArena_;
  size_t tunSlot_ = 0;

  std::mutex sockMu_;
  fd s4_, s6_;
  std::deque<fd> retired_;
  uint16_t port_ = 0;
  uint32_t mark_ = 0, bound4_ = 0;
  std::atomic<bool> gso_{true};
  bool gro_ = true;
  std::vector<uint8_t> udpArena_;
  std::vector<packet> pend_;
  size_t pendAt_ = 0;

  std::mutex logMu_;
  std::vector<std::string> logged_;
};

}  // namespace

std::expected<std::unique_ptr<wg::packetIO>, std::string> makeWgIO(const std::string& name, wgIOOptions opt) {
  if (name.empty() || name.size() >= IFNAMSIZ) return std::unexpected(std::string("bad adapter name"));
  fd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (tun.v < 0) return std::unexpected(errnoText("/dev/net/tun"));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (opt.tunOffload ? IFF_VNET_HDR : 0);
  if (ioctl(tun.v, TUNSETIFF, &ifr) != 0) return std::unexpected(errnoText("creating the adapter"));
  bool vnet = opt.tunOffload;
  if (vnet) {
    int sz = int(kVnet);
    // Segmentation of TCP and UDP, and partial checksums, left to us.
    unsigned full = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN | TUN_F_USO4 | TUN_F_USO6;
    if (ioctl(tun.v, TUNSETVNETHDRSZ, &sz) != 0 ||
        (ioctl(tun.v, TUNSETOFFLOAD, full) != 0 &&
         ioctl(tun.v, TUNSETOFFLOAD, unsigned(TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN)) != 0))
      ioctl(tun.v, TUNSETOFFLOAD, 0u);
  }
  uint32_t index = if_nametoindex(ifr.ifr_name);
  if (!index) return std::unexpected(errnoText("adapter index"));
  fd closing(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (closing.v < 0 || wake.v < 0) return std::unexpected(errnoText("eventfd"));
  return std::make_unique<linuxWgIO>(std::move(tun), vnet, std::move(closing), std::move(wake), index, ifr.ifr_name,
                                     std::move(opt));
}

}  // namespace heron
