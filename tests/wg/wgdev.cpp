// Our WireGuard device as a program of its own, for interop runs and
// benchmarks in network namespaces: `heron_wgdev NAME` creates the TUN device
// NAME, serves the configuration protocol on /var/run/wireguard/NAME.sock
// (so `wg` and `wg set` work on it) and runs until SIGINT or SIGTERM.
// --no-tun-offload and --no-udp-offload turn the offloads off, to measure them.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/linux/wgio_linux.h"
#include "tunnel/wireguard/device.h"

namespace {
volatile sig_atomic_t quit = 0;
void onSignal(int) { quit = 1; }
}  // namespace

int main(int argc, char** argv) {
  heron::wgIOOptions opt;
  std::string name;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-tun-offload")
      opt.tunOffload = false;
    else if (a == "--no-udp-offload")
      opt.udpOffload = false;
    else if (name.empty() && !a.starts_with("-"))
      name = a;
    else {
      name.clear();  // anything else: the usage
      break;
    }
  }
  if (name.empty()) {
    std::fprintf(stderr, "usage: heron_wgdev NAME [--no-tun-offload] [--no-udp-offload]\n");
    return 2;
  }
  auto io = heron::makeWgIO(name, opt);
  if (!io) {
    std::fprintf(stderr, "heron: %s\n", io.error().c_str());
    return 1;
  }
  heron::wg::device dev(std::move(*io), heron::wg::systemClock());
  if (auto e = dev.up()) {
    std::fprintf(stderr, "heron: %s\n", e.msg.c_str());
    return 1;
  }
  mkdir("/var/run/wireguard", 0700);
  std::string path = "/var/run/wireguard/" + name + ".sock";
  int ls = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  unlink(path.c_str());
  mode_t old = umask(077);
  if (bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(ls, 8) != 0) {
    std::fprintf(stderr, "heron: %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  umask(old);
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  signal(SIGPIPE, SIG_IGN);
  std::printf("ready\n");
  std::fflush(stdout);
  while (!quit) {
    pollfd p{ls, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    int c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    timeval tv{2, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // One request per connection, as `wg` sends them: it ends with an empty line.
    std::string req;
    char buf[4096];
    while (req.find("\n\n") == std::string::npos && req.size() < (1u << 20)) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, size_t(n));
    }
    if (auto answer = dev.ipc(req)) {
      size_t off = 0;
      while (off < answer->size()) {
        ssize_t n = send(c, answer->data() + off, answer->size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += size_t(n);
      }
    }
    close(c);
  }
  unlink(path.c_str());
  auto& d = dev.drops();
  std::fprintf(stderr,
               "drops: malformed %llu, unknown index %llu, replayed %llu, bad auth %llu, expired %llu, bad source %llu, "
               "no route %llu, bad mac %llu, refused %llu, queue full %llu, rate limited %llu, cookies %llu, staged %llu\n",
               (unsigned long long)d.malformed, (unsigned long long)d.unknownIndex, (unsigned long long)d.replayed,
               (unsigned long long)d.badAuth, (unsigned long long)d.expired, (unsigned long long)d.badSource,
               (unsigned long long)d.noRoute, (unsigned long long)d.badMac, (unsigned long long)d.handshakeRefused,
               (unsigned long long)d.queueFull, (unsigned long long)d.rateLimited, (unsigned long long)d.cookiesSent,
               (unsigned long long)d.stagedDropped);
  dev.close();
  return 0;
}
