#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <mutex>

#include "platform/net.h"

namespace heron::net {

static void startup() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  });
}

static std::string lastError() { return "winsock error " + std::to_string(WSAGetLastError()); }

std::expected<sock, std::string> listenTCP(const std::string& addr, uint16_t port) {
  startup();
  sockaddr_storage ss{};
  int len;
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
  SOCKET s = socket(fam, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return std::unexpected("socket: " + lastError());
  BOOL excl = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&excl), sizeof excl);
  if (bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(s, 64) != 0) {
    std::string e = lastError();
    closesocket(s);
    return std::unexpected("listen on " + addr + ": " + e);
  }
  return sock(s);
}

uint16_t localPort(sock s) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (getsockname(SOCKET(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

sock acceptConn(sock listener) {
  SOCKET c = accept(SOCKET(listener), nullptr, nullptr);
  return c == INVALID_SOCKET ? kBad : sock(c);
}

int recvSome(sock s, char* buf, int n, int timeoutMs) {
  WSAPOLLFD p{SOCKET(s), POLLRDNORM, 0};
  int r = WSAPoll(&p, 1, timeoutMs);
  if (r == 0) return kTimedOut;
  if (r < 0) return -1;
  int got = recv(SOCKET(s), buf, n, 0);
  return got < 0 ? -1 : got;
}

bool sendAll(sock s, std::string_view data) {
  while (!data.empty()) {
    int n = send(SOCKET(s), data.data(), int(data.size() > 1 << 30 ? 1 << 30 : data.size()), 0);
    if (n == SOCKET_ERROR) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

void closeSock(sock s) {
  if (s != kBad) {
    shutdown(SOCKET(s), SD_BOTH);
    closesocket(SOCKET(s));
  }
}

bool touchTCP(const std::string& address, int timeoutMs) {
  startup();
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return false;
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return false;
  bool ok = false;
  for (addrinfo* ai = list; ai && !ok; ai = ai->ai_next) {
    SOCKET s = socket(ai->ai_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) continue;
    u_long nb = 1;
    ioctlsocket(s, FIONBIO, &nb);
    if (connect(s, ai->ai_addr, int(ai->ai_addrlen)) == 0) {
      ok = true;
    } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left > 0) {
        fd_set w, e;
        FD_ZERO(&w);
        FD_ZERO(&e);
        FD_SET(s, &w);
        FD_SET(s, &e);
        timeval tv{long(left / 1000), long((left % 1000) * 1000)};
        if (select(0, nullptr, &w, &e, &tv) > 0 && FD_ISSET(s, &w)) {
          int err = 0;
          int len = sizeof err;
          ok = getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 && err == 0;
        }
      }
    }
    closesocket(s);
    if (clock::now() >= deadline) break;
  }
  freeaddrinfo(list);
  return ok;
}

}  // namespace heron::net
