#include "ui/pagehost.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "core/ipaddr.h"
#include "core/jsonutil.h"
#include "ui/bridge.h"
#include "ui/page.h"

namespace heron {

namespace {

constexpr size_t kHeaderLimit = 64 * 1024;
constexpr size_t kBodyLimit = 48 * 1024 * 1024;  // a sandbox upload as base64 fits
constexpr int kIdleMs = 30000;

bool sameSecret(const std::string& a, const std::string& b) {
  // Length is not secret; the content is compared in constant time.
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (size_t i = 0; i < a.size(); i++) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

pageResponse jsonError(int status, const std::string& text) {
  return {status, "application/json; charset=utf-8", ojson{{"error", text}}.dump()};
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    default: return "Error";
  }
}

// Over HTTP the bound functions are calls of POST /hv/NAME. The token comes in
// the address's fragment (never sent to the server, so not in any request
// line); the script keeps it in a closure and takes it out of the address bar.
// Without a token nothing is defined and the page behaves as outside the app.
std::string bridgeScript() {
  json names = json::array();
  for (auto& f : boundFunctions()) names.push_back(f.name);
  return "<script>(()=>{const m=/(?:^#|&)token=([^&]*)/.exec(location.hash);if(!m)return;"
         "const tok=decodeURIComponent(m[1]);history.replaceState(null,\"\",location.pathname+location.search);"
         "for(const n of " + names.dump() + ")window[n]=(...a)=>fetch(\"/hv/\"+n,{method:\"POST\","
         "headers:{\"Authorization\":\"Bearer \"+tok,\"Content-Type\":\"application/json\"},"
         "body:JSON.stringify(a)}).then(r=>r.json().then(j=>{if(!r.ok)throw new Error(j&&j.error||r.status);return j;}));"
         "})();</script>";
}

// The bridge goes first in the head so that it exists before the page's own script runs.
std::string withBridge(std::string page) {
  auto head = page.find("<head>");
  size_t at = head == std::string::npos ? 0 : head + 6;
  page.insert(at, bridgeScript());
  return page;
}

}  // namespace

std::expected<hostPort, std::string> parseLoopback(const std::string& text) {
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::unexpected("expected [address]:port");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::unexpected("expected address:port");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string::npos) return std::unexpected("an IPv6 address needs brackets: [::1]:port");
  }
  auto ip = parseIP(host);
  if (!ip) return std::unexpected("not a numeric address: " + host);
  bool loop = ip->v6 ? (std::all_of(ip->b.begin(), ip->b.begin() + 15, [](uint8_t x) { return x == 0; }) && ip->b[15] == 1)
                     : ip->b[0] == 127;
  if (!loop) return std::unexpected("only a loopback address is allowed: " + host);
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit))
    return std::unexpected("bad port: " + port);
  unsigned long p = std::stoul(port);
  if (p > 65535) return std::unexpected("bad port: " + port);
  return hostPort{host, uint16_t(p)};
}

pageResponse answerPage(const pageRequest& r, const std::string& listenAuthority, const std::string& token) {
  auto host = r.headers.find("host");
  if (host == r.headers.end() || host->second != listenAuthority) return jsonError(403, "wrong host");

  std::string path = r.target.substr(0, r.target.find('?'));
  if (path == "/") {
    if (r.method != "GET") return jsonError(405, "use GET");
    const std::string* page = dashboardPage();
    if (!page) return {404, "text/plain; charset=utf-8", "The dashboard page isn\u2019t part of this build yet.\n"};
    return {200, "text/html; charset=utf-8", withBridge(*page)};
  }
  if (path.rfind("/hv/", 0) == 0) {
    if (r.method != "POST") return jsonError(405, "use POST");
    auto auth = r.headers.find("authorization");
    const std::string prefix = "Bearer ";
    if (auth == r.headers.end() || auth->second.rfind(prefix, 0) != 0 ||
        !sameSecret(auth->second.substr(prefix.size()), token))
      return jsonError(401, "missing or wrong token");
    std::string name = path.substr(4);
    json args = parseJson(r.body.empty() ? std::string_view("[]") : std::string_view(r.body));
    if (args.is_discarded()) return jsonError(400, "the body must be a JSON array");
    auto out = callBound(name, args);
    if (!out) return jsonError(400, out.error());
    return {200, "application/json; charset=utf-8", out->dump()};
  }
  return jsonError(404, "not found");
}

pageHost::~pageHost() { stop(); }

std::expected<void, std::string> pageHost::start(const hostPort& hp, std::string token) {
  auto l = net::listenTCP(hp.addr, hp.port);
  if (!l) return std::unexpected(l.error());
  listener_ = *l;
  hp_ = hp;
  port_ = net::localPort(listener_);
  token_ = std::move(token);
  return {};
}

std::string pageHost::authority() const {
  bool v6 = hp_.addr.find(':') != std::string::npos;
  return (v6 ? "[" + hp_.addr + "]" : hp_.addr) + ":" + std::to_string(port_);
}

void pageHost::serve() {
  for (;;) {
    net::sock c = net::acceptConn(listener_);
    if (c == net::kBad) break;
    if (stopping_) {
      net::closeSock(c);
      break;
    }
    {
      std::lock_guard l(mu_);
      open_.push_back(c);
    }
    active_++;
    std::thread([this, c] {
      handleConn(c);
      {
        std::lock_guard l(mu_);
        open_.erase(std::remove(open_.begin(), open_.end(), c), open_.end());
      }
      net::closeSock(c);
      active_--;
    }).detach();
  }
}

void pageHost::stop() {
  if (stopping_.exchange(true)) return;
  net::closeSock(listener_);
  {
    std::lock_guard l(mu_);
    for (auto c : open_) net::closeSock(c);
  }
  while (active_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void pageHost::handleConn(net::sock c) {
  std::string buf;
  char tmp[65536];
  for (;;) {  // keep-alive: one request after another
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kHeaderLimit) return;
      int n = net::recvSome(c, tmp, sizeof tmp, kIdleMs);
      if (n <= 0) return;
      buf.append(tmp, size_t(n));
    }
    pageRequest r;
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    auto sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return;
    r.method = line.substr(0, sp1);
    r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    bool closeAfter = line.substr(sp2 + 1) == "HTTP/1.0";
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string h = head.substr(pos, e - pos);
      pos = e + 2;
      auto colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string name = h.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
      std::string value = h.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      value.erase(value.find_last_not_of(" \t") + 1);
      r.headers[name] = value;
    }
    if (r.headers.count("transfer-encoding")) return;  // chunked bodies are not spoken here
    size_t length = 0;
    if (auto it = r.headers.find("content-length"); it != r.headers.end()) {
      if (it->second.empty() || !std::all_of(it->second.begin(), it->second.end(), ::isdigit) || it->second.size() > 12)
        return;
      length = std::stoull(it->second);
    }
    pageResponse resp;
    if (length > kBodyLimit) {
      resp = jsonError(413, "too large");
      closeAfter = true;
    } else {
      while (buf.size() < length) {
        int n = net::recvSome(c, tmp, sizeof tmp, kIdleMs);
        if (n <= 0) return;
        buf.append(tmp, size_t(n));
      }
      r.body = buf.substr(0, length);
      buf.erase(0, length);
      resp = answerPage(r, authority(), token_);
    }
    if (auto it = r.headers.find("connection"); it != r.headers.end() && it->second == "close") closeAfter = true;
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) + "\r\n";
    out += "Content-Type: " + resp.contentType + "\r\n";
    out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
    out += "Content-Security-Policy: frame-ancestors 'none'\r\n";
    out += closeAfter ? "Connection: close\r\n\r\n" : "\r\n";
    out += resp.body;
    if (!net::sendAll(c, out) || closeAfter) return;
  }
}

}  // namespace heron
