#include "support/testserver.h"

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace heron::test {

namespace {

#ifdef _WIN32
using sock_t = SOCKET;
constexpr sock_t kNoSock = INVALID_SOCKET;
void closeSock(sock_t s) { closesocket(s); }
bool wouldBlock() {
  int e = WSAGetLastError();
  return e == WSAEWOULDBLOCK || e == WSAEINTR;
}
void netInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  });
}
void setNonBlocking(sock_t s) {
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
}
constexpr int kNoSigPipe = 0;
#else
using sock_t = int;
constexpr sock_t kNoSock = -1;
void closeSock(sock_t s) { ::close(s); }
bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }
void netInit() {}
void setNonBlocking(sock_t s) { fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK); }
constexpr int kNoSigPipe = MSG_NOSIGNAL;
#endif

// Waits up to 50 ms for the socket to become readable (or writable).
bool ready(sock_t s, bool write) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval tv{0, 50000};
  int n = write ? select(int(s) + 1, nullptr, &set, nullptr, &tv) : select(int(s) + 1, &set, nullptr, nullptr, &tv);
  return n > 0;
}

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
  }
  return "Status";
}

}  // namespace

bool ciLess::operator()(const std::string& a, const std::string& b) const { return lower(a) < lower(b); }

struct TestServer::impl {
  Handler handler;
  sock_t listener = kNoSock;
  int port = 0;
  std::atomic<bool> stop{false};
  std::mutex mu;  // guards reqs, threads
  std::condition_variable cv;
  std::vector<testRequest> reqs;
  std::vector<std::thread> threads;
  std::thread acceptor;

  // Sleeps up to d, or until the server stops; false when it stopped.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock l(mu);
    return !cv.wait_for(l, d, [&] { return stop.load(); });
  }

  bool sendAll(sock_t s, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      if (stop) return false;
      if (!ready(s, true)) continue;
      int n = ::send(s, data.data() + off, int(std::min<size_t>(data.size() - off, 1 << 20)), kNoSigPipe);
      if (n < 0) {
        if (wouldBlock()) continue;
        return false;
      }
      off += size_t(n);
    }
    return true;
  }

  void serve(sock_t s) {
    setNonBlocking(s);
    std::string buf;
    char chunk[16384];
    bool open = true;
    while (open && !stop) {
      // One request: head, then the body by Content-Length.
      size_t headEnd;
      while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
        if (stop) break;
        if (!ready(s, false)) continue;
        int n = ::recv(s, chunk, sizeof chunk, 0);
        if (n < 0 && wouldBlock()) continue;
        if (n <= 0) {
          open = false;
          break;
        }
        buf.append(chunk, size_t(n));
      }
      if (!open || stop) break;
      testRequest r;
      std::string head = buf.substr(0, headEnd);
      size_t lineEnd = head.find("\r\n");
      std::string first = head.substr(0, lineEnd);
      size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
      if (sp1 == std::string::npos || sp2 == sp1) break;
      r.method = first.substr(0, sp1);
      r.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
      std::string version = first.substr(sp2 + 1);
      size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        if (auto c = line.find(':'); c != std::string::npos) r.headers[trim(line.substr(0, c))] = trim(line.substr(c + 1));
        pos = e + 2;
      }
      size_t want = 0;
      if (r.has("Content-Length")) {
        try {
          want = size_t(std::stoull(r.header("Content-Length")));
        } catch (...) {
          break;  // not a request we can frame
        }
      }
      buf.erase(0, headEnd + 4);
      while (buf.size() < want && !stop) {
        if (!ready(s, false)) continue;
        int n = ::recv(s, chunk, sizeof chunk, 0);
        if (n < 0 && wouldBlock()) continue;
        if (n <= 0) {
          open = false;
          break;
        }
        buf.append(chunk, size_t(n));
      }
      if (!open || stop) break;
      r.body = buf.substr(0, want);
      buf.erase(0, want);
      {
        std::lock_guard l(mu);
        reqs.push_back(r);
      }

      testResponse resp;
      try {
        resp = handler(r);
      } catch (...) {
        resp = testResponse{500, {}, "handler threw"};
      }
      if (resp.never) {
        pause(std::chrono::hours(24));
        break;
      }
      if (resp.delay.count() > 0 && !pause(resp.delay)) break;

      bool closeAfter = version == "HTTP/1.0" || lower(r.header("Connection")) == "close";
      std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) + "\r\n";
      for (auto& [k, v] : resp.headers) {
        if (lower(k) == "content-length") continue;
        if (lower(k) == "connection" && lower(v) == "close") closeAfter = true;
        out += k + ": " + v + "\r\n";
      }
      out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
      if (closeAfter) out += "Connection: close\r\n";
      out += "\r\n";
      if (r.method != "HEAD") out += resp.body;
      if (!sendAll(s, out) || closeAfter) break;
    }
    closeSock(s);
  }

  void acceptLoop() {
    while (!stop) {
      if (!ready(listener, false)) continue;
      sock_t c = ::accept(listener, nullptr, nullptr);
      if (c == kNoSock) continue;
      std::lock_guard l(mu);
      if (stop) {
        closeSock(c);
        break;
      }
      threads.emplace_back([this, c] { serve(c); });
    }
  }
};

TestServer::TestServer(Handler h) : p_(std::make_unique<impl>()) {
  netInit();
  p_->handler = std::move(h);
  sock_t s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == kNoSock) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 64) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    closeSock(s);
    return;
  }
  setNonBlocking(s);
  p_->listener = s;
  p_->port = ntohs(a.sin_port);
  p_->acceptor = std::thread([this] { p_->acceptLoop(); });
}

TestServer::~TestServer() {
  {
    std::lock_guard l(p_->mu);
    p_->stop = true;
  }
  p_->cv.notify_all();
  if (p_->acceptor.joinable()) p_->acceptor.join();
  if (p_->listener != kNoSock) closeSock(p_->listener);
  // No new threads can start now: the acceptor has ended.
  for (auto& t : p_->threads) t.join();
}

int TestServer::port() const { return p_->port; }

std::string TestServer::url() const { return "http://127.0.0.1:" + std::to_string(p_->port); }

std::vector<testRequest> TestServer::requests() const {
  std::lock_guard l(p_->mu);
  return p_->reqs;
}

int TestServer::freePort() {
  netInit();
  sock_t s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == kNoSock) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  closeSock(s);
  return port;
}

}  // namespace heron::test
