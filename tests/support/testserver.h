#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests (POSIX sockets or Winsock).
//
//   heron::test::TestServer srv([](const heron::test::testRequest& r) {
//     return heron::test::testResponse{200, {}, R"({"ok":true})"};
//   });
//   setenv("HERON_API", srv.url())...   // "http://127.0.0.1:PORT"
//
// Each connection gets its own thread; keep-alive is honoured. Request bodies
// are read by Content-Length (chunked uploads are not understood). Every reply
// carries Content-Length. The destructor stops listening, ends every
// connection (also ones waiting in a delay or told never to answer) and joins
// all threads.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace heron::test {

struct ciLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

struct testRequest {
  std::string method;
  std::string path;  // as sent, with the query
  std::map<std::string, std::string, ciLess> headers;  // names compare case-insensitively
  std::string body;
  bool has(const std::string& name) const { return headers.count(name) != 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct testResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
  std::string body;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool never = false;                  // read the request, then never answer
};

class TestServer {
 public:
  using Handler = std::function<testResponse(const testRequest&)>;
  // Starts listening on an ephemeral port of 127.0.0.1 (port() is 0 when that failed).
  explicit TestServer(Handler h);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const;
  std::string url() const;  // "http://127.0.0.1:PORT", no trailing slash
  // Every request received so far, in arrival order.
  std::vector<testRequest> requests() const;
  // A port on which nothing listens (bound, then closed), for refused connections.
  static int freePort();

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

}  // namespace heron::test
