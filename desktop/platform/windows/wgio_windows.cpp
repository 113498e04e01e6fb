#include "platform/windows/wgio_windows.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/windows/wide.h"

#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif

namespace heron {

namespace {

using wg::kHeadroom;
using wg::kTailroom;
using wg::packet;

constexpr int kSockBuf = 4 << 20;
constexpr size_t kTunSlots = 128;
constexpr size_t kUdpSlots = 64;
constexpr size_t kUdpMax = 9216;  // the largest datagram taken: jumbo frames fit
constexpr DWORD kSendWaitMs = 100;
constexpr int kSendTries = 3;
constexpr int kRecvErrorsPerCall = 64;

std::string wsaText(const char* what, int err) { return std::string(what) + ": " + win::errorText(DWORD(err)); }

size_t roundUp64(size_t n) { return (n + 63) & ~size_t(63); }

// A UDP socket and its read event (auto-reset, set on FD_READ). Event select
// makes the socket non-blocking.
struct udpSock {
  SOCKET s = INVALID_SOCKET;
  HANDLE ev = nullptr;
  udpSock() = default;
  udpSock(udpSock&& o) noexcept : s(o.s), ev(o.ev) {
    o.s = INVALID_SOCKET;
    o.ev = nullptr;
  }
  udpSock& operator=(udpSock&& o) noexcept {
    if (this != &o) {
      reset();
      std::swap(s, o.s);
      std::swap(ev, o.ev);
    }
    return *this;
  }
  ~udpSock() { reset(); }
  void reset() {
    if (s != INVALID_SOCKET) closesocket(s);
    if (ev) CloseHandle(ev);
    s = INVALID_SOCKET;
    ev = nullptr;
  }
  bool ok() const { return s != INVALID_SOCKET; }
};

struct sockError {
  std::string text;
  int code = 0;
};

int toSockaddr(const wg::endpoint& e, SOCKADDR_STORAGE& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (e.ip.v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(e.port);
    std::memcpy(&s6->sin6_addr, e.ip.b.data(), 16);
    return sizeof *s6;
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  s4->sin_family = AF_INET;
  s4->sin_port = htons(e.port);
  std::memcpy(&s4->sin_addr, e.ip.b.data(), 4);
  return sizeof *s4;
}

wg::endpoint fromSockaddr(const SOCKADDR_STORAGE& ss) {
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

uint16_t boundPort(SOCKET s) {
  SOCKADDR_STORAGE ss{};
  int len = sizeof ss;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return fromSockaddr(ss).port;
}

class windowsWgIO final : public wg::packetIO {
 public:
  windowsWgIO(const wintun::api& lib, wintun::adapterHandle adapter, wintun::sessionHandle session, HANDLE readEv,
              HANDLE quit, HANDLE wake, int mtu, wgIOOptions opt)
      : lib_(lib),
        adapter_(adapter),
        session_(session),
        readEv_(readEv),
        quit_(quit),
        wake_(wake),
        mtu_(mtu),
        opt_(std::move(opt)) {
    tunSlot_ = roundUp64(kHeadroom + size_t(std::clamp(mtu, 1500, int(wintun::kMaxPacket))) + kTailroom);
    tunArena_.resize(kTunSlots * tunSlot_);
    udpSlot_ = roundUp64(kHeadroom + kUdpMax + kTailroom);
    udpArena_.resize(kUdpSlots * udpSlot_);
  }

  ~windowsWgIO() override {
    close();
    CloseHandle(quit_);
    CloseHandle(wake_);
  }

  // ---- the adapter ----

  size_t readTun(std::span<packet> out) override {
    if (out.empty() || closed_) return 0;
    std::shared_lock life(life_);
    if (closed_ || tunDead_) return 0;
    size_t n = 0, max = std::min(out.size(), kTunSlots), cap = tunSlot_ - kHeadroom - kTailroom;
    for (;;) {
      while (n < max) {
        DWORD size = 0;
        BYTE* p = lib_.receivePacket(session_, &size);
        if (!p) {
          DWORD e = GetLastError();
          if (e == ERROR_NO_MORE_ITEMS) break;
          // The adapter is going (ERROR_HANDLE_EOF: switched off, removed,
          // a network reset) or its ring is damaged: nothing more comes from it.
          if (e != ERROR_HANDLE_EOF) logOnce("reading from the adapter", e);
          markDead(e);
          return n;
        }
        if (size && size <= cap) {
          uint8_t* at = tunArena_.data() + n * tunSlot_ + kHeadroom;
          std::memcpy(at, p, size);
          out[n].data = at;
          out[n].len = size;
          out[n].ep = {};
          ++n;
        } else if (size) {
          logOnce("a packet larger than the adapter's MTU", ERROR_INSUFFICIENT_BUFFER);
        }
        lib_.releaseReceivePacket(session_, p);
      }
      if (n) return n;
      HANDLE h[2] = {quit_, readEv_};
      if (WaitForMultipleObjects(2, h, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return 0;
    }
  }

  void writeTun(std::span<const packet> pkts) override {
    if (closed_) return;
    std::shared_lock life(life_);
    if (closed_ || tunDead_) return;
    for (auto& p : pkts) {
      if (!p.len || p.len > wintun::kMaxPacket) continue;
      BYTE* d = lib_.allocateSendPacket(session_, p.len);
      if (!d) {
        DWORD e = GetLastError();
        // A full ring drops the packet, as a full NIC queue would.
        if (e == ERROR_BUFFER_OVERFLOW) continue;
        if (e != ERROR_HANDLE_EOF) logOnce("writing to the adapter", e);
        else markDead(e);
        return;
      }
      std::memcpy(d, p.data, p.len);
      lib_.sendPacket(session_, d);
    }
  }

  int mtu() override { return mtu_; }

  // ---- UDP ----

  std::expected<uint16_t, std::string> openUdp(uint16_t port) override {
    std::shared_lock life(life_);
    if (closed_) return std::unexpected(std::string("the device is closed"));
    // Both families on one port; with port 0 the system picks, and IPv6 may
    // find that port taken, so try a few.
    for (int attempt = 0; attempt < 10; ++attempt) {
      auto s4 = openSock(AF_INET, port);
      if (!s4) return std::unexpected(s4.error().text);
      uint16_t got = boundPort(s4->s);
      auto s6 = openSock(AF_INET6, got);
      if (!s6 && port == 0 && s6.error().code == WSAEADDRINUSE) continue;
      std::lock_guard l(sockMu_);
      // The reader may still wait on the old sockets' events, and senders
      // may hold their handles: they are closed later, not now.
      retired_.push_back(std::move(s4_));
      retired_.push_back(std::move(s6_));
      while (retired_.size() > 8) retired_.pop_front();
      s4_ = std::move(*s4);
      // A system without IPv6 still gets IPv4.
      s6_ = s6 ? std::move(*s6) : udpSock();
      ++sockGen_;
      SetEvent(wake_);
      return got;
    }
    return std::unexpected(std::string("no free port for both address families"));
  }

  size_t recvUdp(std::span<packet> out) override {
    if (out.empty() || closed_) return 0;
    std::shared_lock life(life_);
    for (;;) {
      if (closed_) return 0;
      SOCKET s4, s6;
      HANDLE e4, e6;
      {
        std::lock_guard l(sockMu_);
        if (sockGen_ != readerGen_) {
          readerGen_ = sockGen_;
          more4_ = more6_ = false;
        }
        s4 = s4_.s;
        s6 = s6_.s;
        e4 = s4_.ev;
        e6 = s6_.ev;
      }
      size_t n = 0;
      // Alternate which family is read first, so neither starves the other.
      flip_ = !flip_;
      for (int k = 0; k < 2; ++k) {
        bool v6 = (k == 0) == flip_;
        bool& more = v6 ? more6_ : more4_;
        SOCKET s = v6 ? s6 : s4;
        if (more && s != INVALID_SOCKET) n += drain(s, out, n, more);
      }
      if (n) return n;
      HANDLE h[4];
      DWORD cnt = 0;
      h[cnt++] = quit_;
      h[cnt++] = wake_;
      HANDLE first = flip_ ? e6 : e4, second = flip_ ? e4 : e6;
      if (first) h[cnt++] = first;
      if (second) h[cnt++] = second;
      DWORD w = WaitForMultipleObjects(cnt, h, FALSE, INFINITE);
      if (w < WAIT_OBJECT_0 + 1 || w >= WAIT_OBJECT_0 + cnt) return 0;  // quit, or the wait failed
      HANDLE hit = h[w - WAIT_OBJECT_0];
      if (hit == e4) more4_ = true;
      if (hit == e6) more6_ = true;
      // wake_: the sockets changed; look again.
    }
  }

  void sendUdp(std::span<const packet> pkts) override {
    if (closed_) return;
    std::shared_lock life(life_);
    if (closed_) return;
    SOCKET s4, s6;
    {
      std::lock_guard l(sockMu_);
      s4 = s4_.s;
      s6 = s6_.s;
    }
    // One sender per socket at a time: Wine's Winsock refuses (WSAEWOULDBLOCK)
    // a send that overlaps another on the same socket.
    std::unique_lock<std::mutex> held;
    for (auto& p : pkts) {
      SOCKET s = p.ep.ip.v6 ? s6 : s4;
      if (s == INVALID_SOCKET) continue;
      std::mutex& mu = sendMu_[p.ep.ip.v6];
      if (held.mutex() != &mu) {
        if (held) held.unlock();  // never both at once
        held = std::unique_lock(mu);
      }
      SOCKADDR_STORAGE to;
      int toLen = toSockaddr(p.ep, to);
      for (int tries = 0;; ++tries) {
        if (sendto(s, reinterpret_cast<const char*>(p.data), int(p.len), 0, reinterpret_cast<const sockaddr*>(&to),
                   toLen) != SOCKET_ERROR)
          break;
        int e = WSAGetLastError();
        if ((e == WSAEWOULDBLOCK || e == WSAENOBUFS) && tries < kSendTries && !closed_) {
          // The buffer is full: wait a moment for room, never for long, so
          // no thread of the device is held up for good.
          WSAPOLLFD pf{s, POLLWRNORM, 0};
          WSAPoll(&pf, 1, INT(kSendWaitMs));
          continue;
        }
        if (e != WSAEWOULDBLOCK && e != WSAENOBUFS && e != WSAEHOSTUNREACH && e != WSAENETUNREACH &&
            e != WSAECONNRESET && e != WSAENETRESET)
          logOnce("sending UDP", DWORD(e));
        break;
      }
    }
  }

  Error setMark(uint32_t mark) override {
    if (mark) return Error("fwmark isn\u2019t available on Windows");
    return {};
  }

  bool canBind() const override { return true; }

  Error bind4(uint32_t ifIndex) override {
    std::shared_lock life(life_);
    if (closed_) return Error("the device is closed");
    std::lock_guard l(sockMu_);
    if (s4_.ok())
      if (Error e = unicastIf(s4_.s, ifIndex)) return e;
    bound4_ = ifIndex;
    return {};
  }

  Error up() override {
    if (closed_) return Error("the device is closed");
    return {};  // a Wintun adapter is up while its session runs
  }

  std::string lost() const override {
    std::lock_guard l(deadMu_);
    return deadWhy_;
  }

  void close() override {
    if (closed_.exchange(true)) return;
    SetEvent(quit_);
    // Every call in flight ends soon (reads wake at quit_, sends wait at
    // most kSendTries times kSendWaitMs); then nothing touches the ring.
    std::unique_lock life(life_);
    lib_.endSession(session_);
    lib_.closeAdapter(adapter_);
    session_ = nullptr;
    adapter_ = nullptr;
    std::lock_guard l(sockMu_);
    s4_.reset();
    s6_.reset();
    retired_.clear();
  }

 private:
  // Reads what socket s has into the arena from slot `first`; clears more
  // once it is empty. Gives the packets read.
  size_t drain(SOCKET s, std::span<packet> out, size_t first, bool& more) {
    size_t n = 0;
    int errors = 0;
    while (first + n < out.size() && first + n < kUdpSlots) {
      uint8_t* at = udpArena_.data() + (first + n) * udpSlot_ + kHeadroom;
      SOCKADDR_STORAGE from{};
      int fromLen = sizeof from;
      int r = recvfrom(s, reinterpret_cast<char*>(at), int(kUdpMax), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (r == SOCKET_ERROR) {
        int e = WSAGetLastError();
        if (e == WSAEWOULDBLOCK) {
          more = false;
          break;
        }
        // One datagram lost (too large, or an ICMP error reported late):
        // the next may be fine.
        if ((e == WSAEMSGSIZE || e == WSAECONNRESET || e == WSAENETRESET || e == WSAEINTR) &&
            ++errors < kRecvErrorsPerCall)
          continue;
        if (errors < kRecvErrorsPerCall) {
          logOnce("receiving UDP", DWORD(e));
          more = false;
        }
        break;
      }
      if (r == 0) continue;
      out[first + n].data = at;
      out[first + n].len = uint32_t(r);
      out[first + n].ep = fromSockaddr(from);
      ++n;
    }
    return n;
  }

  std::expected<udpSock, sockError> openSock(int family, uint16_t port) {
    auto fail = [](const char* what) {
      int e = WSAGetLastError();
      return std::unexpected(sockError{wsaText(what, e), e});
    };
    udpSock u;
    u.s = WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (!u.ok()) return fail("UDP socket");
    DWORD one = 1, off = 0, ret = 0;
    // No other program may bind this port beside us and take our datagrams.
    setsockopt(u.s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    if (family == AF_INET6) setsockopt(u.s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one);
    int buf = kSockBuf;
    setsockopt(u.s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&buf), sizeof buf);
    setsockopt(u.s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&buf), sizeof buf);
    // An ICMP error for an earlier send must not fail later receives.
    WSAIoctl(u.s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &ret, nullptr, nullptr);
    WSAIoctl(u.s, SIO_UDP_NETRESET, &off, sizeof off, nullptr, 0, &ret, nullptr, nullptr);
    if (family == AF_INET && bound4_)
      if (unicastIf(u.s, bound4_)) return fail("bind");
    SOCKADDR_STORAGE ss;
    wg::endpoint any;
    any.ip.v6 = family == AF_INET6;
    any.port = port;
    int len = toSockaddr(any, ss);
    if (::bind(u.s, reinterpret_cast<const sockaddr*>(&ss), len) != 0) return fail("UDP bind");
    u.ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!u.ev) return std::unexpected(sockError{"UDP event: " + win::errorText(GetLastError()), 0});
    if (WSAEventSelect(u.s, u.ev, FD_READ) != 0) return fail("UDP event");
    return u;
  }

  // IPv4 wants the index in network byte order; 0 removes the binding.
  static Error unicastIf(SOCKET s, uint32_t ifIndex) {
    DWORD v = htonl(ifIndex);
    if (setsockopt(s, IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&v), sizeof v) != 0)
      return Error(wsaText("bind", WSAGetLastError()));
    return {};
  }

  // The session ends for good; the first reason is the one kept.
  void markDead(DWORD err) {
    std::lock_guard l(deadMu_);
    if (deadWhy_.empty())
      deadWhy_ = err == ERROR_HANDLE_EOF ? "the Tarn adapter was switched off or removed"
                                         : "the Tarn adapter stopped working (" + win::errorText(err) + ")";
    tunDead_ = true;
  }

  // Each kind of failure is logged once, not per packet.
  void logOnce(const char* what, DWORD err) {
    std::lock_guard l(logMu_);
    std::string key = std::string(what) + std::to_string(err);
    for (auto& k : logged_)
      if (k == key) return;
    if (logged_.size() < 32) logged_.push_back(key);
    std::string msg = std::string(what) + ": " + win::errorText(err);
    if (opt_.log)
      opt_.log(msg);
    else
      std::fprintf(stderr, "heron: %s\n", msg.c_str());
  }

  const wintun::api& lib_;
  wintun::adapterHandle adapter_;
  wintun::sessionHandle session_;
  HANDLE readEv_;  // the session's own
  HANDLE quit_;    // manual reset: set once by close()
  HANDLE wake_;    // auto reset: the sockets changed
  const int mtu_;
  wgIOOptions opt_;

  // Shared by every call while it runs; close() takes it whole before it
  // ends the session, so no call touches a ring that is gone.
  std::shared_mutex life_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> tunDead_{false};
  mutable std::mutex deadMu_;
  std::string deadWhy_;  // set with tunDead_

  std::vector<uint8_t> tunArena_;
  size_t tunSlot_ = 0;

  std::mutex sockMu_;
  udpSock s4_, s6_;
  std::deque<udpSock> retired_;
  uint64_t sockGen_ = 0;
  std::atomic<uint32_t> bound4_{0};
  std::mutex sendMu_[2];  // IPv4, IPv6

  // The UDP reader's own.
  std::vector<uint8_t> udpArena_;
  size_t udpSlot_ = 0;
  uint64_t readerGen_ = 0;
  bool more4_ = false, more6_ = false, flip_ = false;

  std::mutex logMu_;
  std::vector<std::string> logged_;
};

}  // namespace

std::expected<std::unique_ptr<wg::packetIO>, std::string> makeWgIO(const wintun::api& lib, wintun::adapterHandle adapter,
                                                                   int mtu, wgIOOptions opt) {
  if (!adapter) return std::unexpected(std::string("no adapter"));
  DWORD ring = opt.ringBytes;
  if (ring < wintun::kMinRing || ring > wintun::kMaxRing || (ring & (ring - 1)))
    return std::unexpected(std::string("bad ring size"));
  static int wsa = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d);
  }();
  if (wsa != 0) return std::unexpected(wsaText("Winsock", wsa));
  wintun::sessionHandle s = lib.startSession(adapter, ring);
  if (!s) return std::unexpected("starting the adapter\u2019s session: " + win::errorText(GetLastError()));
  HANDLE readEv = lib.getReadWaitEvent(s);
  HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!readEv || !quit || !wake) {
    DWORD e = GetLastError();
    if (quit) CloseHandle(quit);
    if (wake) CloseHandle(wake);
    lib.endSession(s);
    return std::unexpected("the adapter\u2019s session: " + win::errorText(e));
  }
  return std::make_unique<windowsWgIO>(lib, adapter, s, readEv, quit, wake, mtu, std::move(opt));
}

}  // namespace heron
