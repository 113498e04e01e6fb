#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/net.h"

namespace heron::net {

std::expected<sock, std::string> listenTCP(const std::string& addr, uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len;
  int fam;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, addr.c_str(), &v4->sin_addr) == 1) {
    fam = v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, addr.c_str(), &v6->sin6_addr) == 1) {
    fam = v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return std::unexpected("not a numeric address: " + addr);
  }
  int fd = socket(fam, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 64) != 0) {
    std::string e = std::strerror(errno);
    close(fd);
    return std::unexpected("listen on " + addr + ": " + e);
  }
  return fd;
}

uint16_t localPort(sock s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(int(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

sock acceptConn(sock listener) {
  for (;;) {
    int c = accept4(int(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return c;
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return kBad;
  }
}

int recvSome(sock s, char* buf, int n, int timeoutMs) {
  pollfd p{int(s), POLLIN, 0};
  int r = poll(&p, 1, timeoutMs);
  if (r == 0 || (r < 0 && errno == EINTR)) return kTimedOut;
  if (r < 0) return -1;
  ssize_t got = recv(int(s), buf, size_t(n), 0);
  return got < 0 ? -1 : int(got);
}

bool sendAll(sock s, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(int(s), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(size_t(n));
  }
  return true;
}

void closeSock(sock s) {
  if (s != kBad) {
    shutdown(int(s), SHUT_RDWR);
    close(int(s));
  }
}

namespace {

// Splits "host:port" or "[v6]:port".
bool splitHostPort(const std::string& address, std::string& host, std::string& port) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  }
  return true;
}

}  // namespace

bool touchTCP(const std::string& address, int timeoutMs) {
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string host, port;
  if (!splitHostPort(address, host, port)) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return false;
  bool ok = false;
  for (addrinfo* ai = list; ai && !ok; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLOUT, 0};
        int r = poll(&p, 1, int(left));
        if (r < 0 && errno == EINTR) continue;
        if (r > 0) {
          int err = 0;
          socklen_t len = sizeof err;
          ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
        break;
      }
    }
    close(fd);
    if (clock::now() >= deadline) break;
  }
  freeaddrinfo(list);
  return ok;
}

}  // namespace heron::net
