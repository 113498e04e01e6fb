#pragma once
// A development door into the dashboard process: the page and its bound
// functions over HTTP on a loopback address, guarded by a bearer token.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/jsonutil.h"
#include "platform/net.h"
#include "ui/bridge.h"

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

// What a page host serves: one page (nullptr while the build has none) and
// its functions, called as POST /hv/NAME.
struct pageSite {
  const std::string* (*page)();
  const std::vector<boundFn>& (*functions)();
};
// The dashboard's page and its 21 functions.
const pageSite& dashboardSite();

// Parses HERON_PAGE_HOST ("127.0.0.1:8123" or "[::1]:8123"); only loopback.
struct hostPort {
  std::string addr;
  uint16_t port = 0;
};
std::expected<hostPort, std::string> parseLoopback(const std::string& text);

// Why a token given for the page host is refused (empty when it is fit):
// fewer than 128 bits, or characters a header or an address fragment would
// mangle.
std::string pageTokenProblem(const std::string& token);

// The arguments of a large call; the same value as a JSON parse of b, held
// once. Discarded when b is no JSON.
json bigTextArray(std::string_view b);

// The largest body a call of fn may carry.
size_t pageBodyLimit(const std::string& fn);

// What can be refused from the request line and headers alone: a foreign
// Host, an unknown path or method, a missing or wrong token, an unknown
// function. Nothing when the body may be read.
std::optional<pageResponse> refusePage(const pageRequest& r, const std::string& listenAuthority,
                                       const std::string& token, const pageSite& site = dashboardSite());
// Answers one request. listenAuthority is what Host must say ("127.0.0.1:8123").
// Takes r by value: the body of a large call is let go before its handler runs.
pageResponse answerPage(pageRequest r, const std::string& listenAuthority, const std::string& token,
                        const pageSite& site = dashboardSite());

// Connections served at once; one more is refused at once. A connection
// counts as the token holder's once a request of its carries the token; the
// rest may hold all but kPageHeld slots once their request is in, and the
// others only while their first request head is still coming, so that a
// newer connection takes the slot of the oldest such one when all are held.
inline constexpr int kPageConnections = 16;
inline constexpr int kPageHeld = 4;

// How long a new connection may take to send its first request head, how
// long the token holder's connection may wait for its next request, and how
// long one of its requests may take from its first byte to its last.
struct pageLimits {
  int headMs = 2000;
  int idleMs = 15000;
  int requestMs = 30000;
};

class pageHost {
 public:
  ~pageHost();
  // Listens on addr:port (port 0 picks one).
  std::expected<void, std::string> start(const hostPort& hp, std::string token, const pageSite& site = dashboardSite());
  void stop();
  uint16_t port() const { return port_; }
  std::string authority() const;
  // Before serve; tests shorten them.
  void setLimits(pageLimits l) { limits_ = l; }
  // Serves until stop.
  void serve();

 private:
  enum class phase { head, answer, holder };
  struct conn {
    net::sock s = net::kBad;
    std::chrono::steady_clock::time_point opened;
    phase at = phase::head;        // under mu_
    std::atomic<bool> cut{false};  // its slot was given to a newer connection
  };
  void runConn(const std::shared_ptr<conn>& me) noexcept;
  void handleConn(conn& me);
  // Leaves the first head's phase; false when the connection may not go on.
  bool settle(conn& me, bool holder);
  // Frees a slot for a new connection if one can be freed; l holds mu_.
  bool makeRoom(std::unique_lock<std::mutex>& l);
  // Bytes from c before until, in short waits so that a stop is seen soon;
  // negative at a stop, a cut, a deadline or an error, 0 at the end.
  int receive(conn& me, char* buf, size_t n, std::chrono::steady_clock::time_point until);
  net::sock listener_ = net::kBad;
  hostPort hp_;
  uint16_t port_ = 0;
  std::string token_;
  const pageSite* site_ = &dashboardSite();
  pageLimits limits_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stopping_{false};
  bool serving_ = false;
  std::vector<std::shared_ptr<conn>> slots_;  // oldest first
  int active_ = 0;  // threads of connections, each closing its own socket
};

}  // namespace heron
