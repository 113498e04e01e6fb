#pragma once
// A development door into the dashboard process: the page and its bound
// functions over HTTP on a loopback address, guarded by a bearer token.
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace heron {

struct pageRequest {
  std::string method, target;
  std::map<std::string, std::string> headers;  // names lower-case
  std::string body;
};
struct pageResponse {
  int status = 200;
  std::string contentType = "application/json; charset=utf-8";
  std::string body;
};

// Parses HERON_PAGE_HOST ("127.0.0.1:8123" or "[::1]:8123"); only loopback.
struct hostPort {
  std::string addr;
  uint16_t port = 0;
};
std::expected<hostPort, std::string> parseLoopback(const std::string& text);

// Answers one request. listenAuthority is what Host must say ("127.0.0.1:8123").
pageResponse answerPage(const pageRequest& r, const std::string& listenAuthority, const std::string& token);

class pageHost {
 public:
  ~pageHost();
  // Listens on addr:port (port 0 picks one).
  std::expected<void, std::string> start(const hostPort& hp, std::string token);
  void stop();
  uint16_t port() const { return port_; }
  std::string authority() const;
  // Serves until stop; returns when the listener closes.
  void serve();

 private:
  void handleConn(net::sock c);
  net::sock listener_ = net::kBad;
  hostPort hp_;
  uint16_t port_ = 0;
  std::string token_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<net::sock> open_;
  std::atomic<int> active_{0};
};

}  // namespace heron
