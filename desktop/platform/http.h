#pragma once
// The HTTPS client seam: libcurl on Linux, WinHTTP on Windows.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace heron {

struct httpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Asked about once a second while the request runs, also while it stalls;
  // true ends it with an error. libcurl asks; the Windows client does not
  // (closing a handle under a call in flight was seen to crash Wine's
  // WinHTTP), so there a stalled request ends at its limit.
  std::function<bool()> cancelled;
};

struct httpReply {
  int status = 0;
  std::string body;  // at most the caller's limit
};

// Fills up to cap bytes of buf with the next piece of a request body and
// returns the count; 0 ends the body.
using bodySource = std::function<size_t(char* buf, size_t cap)>;
// Takes each piece of a reply body as it arrives; false stops reading, which
// is not an error.
using bodySink = std::function<bool(const char* data, size_t len)>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends one request within the total time limit and reads at most maxBody
  // bytes of the reply. Any failure to get a reply is the error.
  virtual std::expected<httpReply, std::string> send(const httpRequest& req, size_t maxBody) = 0;
  // Sends one request whose body (when src is given) is pulled from src and
  // declared as length bytes; a source that ends short fails the request.
  // req.body is not used. The reply body goes to sink as it arrives; the
  // result is the status. As with send, a failure after the status only ends
  // the body. This default buffers both ends (fakes); real clients stream.
  virtual std::expected<int, std::string> stream(const httpRequest& req, const bodySource& src, int64_t length,
                                                 const bodySink& sink) {
    httpRequest r = req;
    r.body.reset();
    if (src) {
      std::string b;
      char buf[65536];
      while (size_t n = src(buf, sizeof buf)) b.append(buf, n);
      if (int64_t(b.size()) != length) return std::unexpected(std::string("the request body ended early"));
      r.body = std::move(b);
    }
    auto rep = send(r, size_t(64) << 20);
    if (!rep) return std::unexpected(rep.error());
    if (sink && !rep->body.empty()) sink(rep->body.data(), rep->body.size());
    return rep->status;
  }
  // The total time limit per request; zero when the client has none of its own (fakes).
  virtual std::chrono::milliseconds limit() const { return {}; }
};

// A client with a total time limit per request (connect, send, read together).
// Safe for concurrent use from many threads. Redirects are not followed (a 3xx
// is returned as the reply), no cookies are kept, the system's proxy settings
// apply. A reply body past maxBody is left unread and is not an error; a
// failure while reading the body (after the status) ends it, and the part read
// is the reply.
// Trust: the system's authorities, plus the PEM file named by HERON_CA, if any
// (read when the client is made).
std::unique_ptr<HttpClient> makeHttpClient(std::chrono::milliseconds total);

}  // namespace heron
