// The Linux side of the stand-in wintun.dll: creates the TUN device NAME in
// this network namespace and carries its packets to and from the stand-in's
// session over loopback UDP, one IP packet per datagram. An empty datagram
// greets; the sender of the last greeting is the session, and is greeted
// back. Prints "ready PORT" once listening; runs until SIGINT or SIGTERM.
//
// Datagrams that start with a zero byte (no IP packet does) are the
// adapter's: "\0create" is answered "\0index N" (N the device's interface
// index), "\0alive" every half second keeps it, "\0close" ends it. With
// --on-demand the device exists only between a create and its close, or
// until its creator falls silent for 2 s (its process ended), as a Wintun
// adapter goes with its owner. A device deleted under the relay (ip link
// del) is reported to the adapter and the session as "\0gone".
//
//   heron_tunrelay NAME [PORT] [--on-demand]
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t quit = 0;
void onSignal(int) { quit = 1; }

constexpr int kBatch = 64;
constexpr size_t kBuf = 65536;

int die(const char* what) {
  std::fprintf(stderr, "tunrelay: %s: %s\n", what, std::strerror(errno));
  return 1;
}

long long nowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

bool same(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The TUN device NAME, up; -1 with errno on failure.
int openTun(const char* name) {
  int tun = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (tun < 0) return -1;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (ioctl(tun, TUNSETIFF, &ifr) != 0) {
    int e = errno;
    close(tun);
    errno = e;
    return -1;
  }
  // A Wintun adapter is up while its session may run.
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s >= 0) {
    ifreq up{};
    std::strncpy(up.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(s, SIOCGIFFLAGS, &up) == 0) {
      up.ifr_flags |= IFF_UP;
      ioctl(s, SIOCSIFFLAGS, &up);
    }
    close(s);
  }
  return tun;
}

}  // namespace

int main(int argc, char** argv) {
  bool onDemand = argc > 2 && std::strcmp(argv[argc - 1], "--on-demand") == 0;
  int args = argc - (onDemand ? 1 : 0);
  if (args < 2 || args > 3 || std::strlen(argv[1]) >= IFNAMSIZ) {
    std::fprintf(stderr, "usage: heron_tunrelay NAME [PORT] [--on-demand]\n");
    return 2;
  }
  const char* name = argv[1];
  int port = args == 3 ? std::atoi(argv[2]) : 0;
  int tun = -1;
  unsigned index = 0;
  if (!onDemand) {
    if ((tun = openTun(name)) < 0) return die("creating the TUN device");
    index = if_nametoindex(name);
  }

  int u = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (u < 0) return die("socket");
  int buf = 4 << 20;
  if (setsockopt(u, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0)
    setsockopt(u, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  if (setsockopt(u, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf) != 0)
    setsockopt(u, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  me.sin_port = htons(uint16_t(port));
  if (bind(u, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) return die("bind");
  socklen_t ml = sizeof me;
  getsockname(u, reinterpret_cast<sockaddr*>(&me), &ml);
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  std::printf("ready %d\n", ntohs(me.sin_port));
  std::fflush(stdout);

  std::vector<std::vector<char>> bufs(kBatch, std::vector<char>(kBuf));
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_in from[kBatch];
  sockaddr_in peer{}, owner{};
  bool havePeer = false, haveOwner = false;
  long long ownerSeen = 0, checked = 0;
  unsigned long long toTun = 0, fromTun = 0, dropped = 0, made = 0, removed = 0;
  auto reply = [&](const sockaddr_in& to, const char* msg, size_t n) {
    sendto(u, msg, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  };
  auto endTun = [&](const char* why, bool tellGone) {
    close(tun);
    tun = -1;
    index = 0;
    ++removed;
    std::fprintf(stderr, "tunrelay: %s: %s removed\n", name, why);
    if (tellGone) {
      static const char gone[] = "\0gone";
      if (haveOwner) reply(owner, gone, sizeof gone - 1);
      if (havePeer) reply(peer, gone, sizeof gone - 1);
    }
    haveOwner = false;
  };
  while (!quit) {
    long long now = nowMs();
    if (tun >= 0 && now - checked >= 200) {
      checked = now;
      if (if_nametoindex(name) != index) {
        endTun("deleted under the relay", true);
      } else if (onDemand && haveOwner && now - ownerSeen > 2000) {
        endTun("its adapter fell silent", false);
      }
    }
    pollfd p[2] = {{u, POLLIN, 0}, {tun, POLLIN, 0}};
    if (poll(p, tun >= 0 ? 2 : 1, 200) <= 0) continue;
    if (p[0].revents & POLLIN) {
      for (int i = 0; i < kBatch; ++i) {
        std::memset(&msgs[i], 0, sizeof msgs[i]);
        iov[i] = {bufs[i].data(), kBuf};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      }
      int n = recvmmsg(u, msgs, kBatch, 0, nullptr);
      for (int i = 0; i < n; ++i) {
        const char* d = bufs[i].data();
        size_t len = msgs[i].msg_len;
        if (len == 0) {
          peer = from[i];
          havePeer = true;
          reply(peer, "", 0);
          continue;
        }
        if (d[0] == 0) {
          std::string msg(d + 1, len - 1);
          if (msg == "create") {
            if (tun < 0) {
              if ((tun = openTun(name)) < 0) {
                std::fprintf(stderr, "tunrelay: creating the TUN device: %s\n", std::strerror(errno));
                continue;
              }
              index = if_nametoindex(name);
              ++made;
            }
            owner = from[i];
            haveOwner = true;
            ownerSeen = now;
            std::string r = std::string(1, '\0') + "index " + std::to_string(index);
            reply(from[i], r.data(), r.size());
          } else if (haveOwner && same(from[i], owner)) {
            ownerSeen = now;
            if (msg == "close" && onDemand && tun >= 0) endTun("its adapter closed", false);
          }
          continue;
        }
        if (tun < 0 || !havePeer || !same(from[i], peer)) {
          ++dropped;
          continue;
        }
        // A packet the kernel refuses (EINVAL) is the sender's problem.
        if (write(tun, d, len) > 0) ++toTun;
      }
    }
    if (tun >= 0 && (p[1].revents & POLLIN)) {
      int n = 0;
      while (n < kBatch) {
        ssize_t r = read(tun, bufs[n].data(), kBuf);
        if (r <= 0) break;
        iov[n] = {bufs[n].data(), size_t(r)};
        std::memset(&msgs[n], 0, sizeof msgs[n]);
        msgs[n].msg_hdr.msg_iov = &iov[n];
        msgs[n].msg_hdr.msg_iovlen = 1;
        msgs[n].msg_hdr.msg_name = &peer;
        msgs[n].msg_hdr.msg_namelen = sizeof peer;
        ++n;
      }
      if (!havePeer) {
        dropped += unsigned(n);
      } else if (n) {
        int sent = sendmmsg(u, msgs, unsigned(n), 0);
        if (sent > 0) fromTun += unsigned(sent);
        if (sent < n) dropped += unsigned(n - (sent > 0 ? sent : 0));
      }
    } else if (tun >= 0 && (p[1].revents & (POLLERR | POLLHUP))) {
      endTun("failed under the relay", true);
    }
  }
  std::fprintf(stderr, "tunrelay: %llu packets to the TUN device, %llu from it, %llu dropped; %llu made, %llu removed\n",
               toTun, fromTun, dropped, made, removed);
  return 0;
}
