#pragma once
// The HTTPS client seam: libcurl on Linux, WinHTTP on Windows.
#include <chrono>
#include <cstddef>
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
};

struct httpReply {
  int status = 0;
  std::string body;  // at most the caller's limit
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends one request within the total time limit and reads at most maxBody
  // bytes of the reply. Any failure to get a reply is the error.
  virtual std::expected<httpReply, std::string> send(const httpRequest& req, size_t maxBody) = 0;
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
