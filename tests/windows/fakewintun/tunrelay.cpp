// The Linux side of the stand-in wintun.dll: creates the TUN device NAME in
// this network namespace and carries its packets to and from the stand-in's
// session over loopback UDP, one IP packet per datagram. An empty datagram
// greets; the sender of the last greeting is the session, and is greeted
// back. Prints "ready PORT" once listening; runs until SIGINT or SIGTERM.
//
//   heron_tunrelay NAME [PORT]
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

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || std::strlen(argv[1]) >= IFNAMSIZ) {
    std::fprintf(stderr, "usage: heron_tunrelay NAME [PORT]\n");
    return 2;
  }
  int port = argc == 3 ? std::atoi(argv[2]) : 0;
  int tun = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (tun < 0) return die("/dev/net/tun");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, argv[1], IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (ioctl(tun, TUNSETIFF, &ifr) != 0) return die("creating the TUN device");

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
  sockaddr_in peer{};
  bool havePeer = false;
  unsigned long long toTun = 0, fromTun = 0, dropped = 0;
  while (!quit) {
    pollfd p[2] = {{tun, POLLIN, 0}, {u, POLLIN, 0}};
    if (poll(p, 2, 200) <= 0) continue;
    if (p[1].revents & POLLIN) {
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
        if (msgs[i].msg_len == 0) {
          peer = from[i];
          havePeer = true;
          sendto(u, "", 0, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
          continue;
        }
        if (!havePeer || from[i].sin_port != peer.sin_port || from[i].sin_addr.s_addr != peer.sin_addr.s_addr) {
          ++dropped;
          continue;
        }
        // A packet the kernel refuses (EINVAL) is the sender's problem.
        if (write(tun, bufs[i].data(), msgs[i].msg_len) > 0) ++toTun;
      }
    }
    if (p[0].revents & POLLIN) {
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
    }
  }
  std::fprintf(stderr, "tunrelay: %llu packets to the TUN device, %llu from it, %llu dropped\n", toTun, fromTun,
               dropped);
  return 0;
}
