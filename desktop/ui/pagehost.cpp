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
// Every function's arguments are a few short texts...
constexpr size_t kBodyLimit = 256 * 1024;
// ...but those that carry a file. The sandbox upload sends a file of up to
// 26 MiB as base64.
struct bodyCap {
  std::string_view fn;
  size_t limit;
};
constexpr bodyCap kBigBodies[] = {{"hv_sandbox", size_t(36) << 20}};
constexpr int kStopWaitMs = 2000;
constexpr int kSliceMs = 200;  // how soon a connection's thread sees a stop
constexpr int kHeadSliceMs = 50;  // and a cut, while the slot can still be taken
// How long a new connection keeps its slot against newer ones. A page on
// loopback sends its head with the connection; a crowd of newer connections
// then cannot push it out before it is read, and can take slots only this fast.
constexpr int kHeadGraceMs = 100;
constexpr size_t kDrainLimit = 64 * 1024;

using clock = std::chrono::steady_clock;

int msLeft(clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count();
  return left > 0 ? int(left) : 0;
}

bool sameSecret(const std::string& a, const std::string& b) {
  // Length is not secret; the content is compared in constant time.
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (size_t i = 0; i < a.size(); i++) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

bool carriesToken(const pageRequest& r, const std::string& token) {
  auto auth = r.headers.find("authorization");
  const std::string prefix = "Bearer ";
  return auth != r.headers.end() && auth->second.rfind(prefix, 0) == 0 &&
         sameSecret(auth->second.substr(prefix.size()), token);
}

// Texts here may hold what the request said (a function name), which need
// not be UTF-8.
std::string jsonText(const ojson& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

pageResponse jsonError(int status, const std::string& text) {
  return {status, "application/json; charset=utf-8", jsonText(ojson{{"error", text}})};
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
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// Over HTTP the bound functions are calls of POST /hv/NAME. The token comes in
// the address's fragment (never sent to the server, so not in any request
// line); the script keeps it in a closure and takes it out of the address bar.
// Without a token nothing is defined and the page behaves as outside the app.
std::string bridgeScript(const pageSite& site) {
  json names = json::array();
  for (auto& f : site.functions()) names.push_back(f.name);
  return "<script>(()=>{const m=/(?:^#|&)token=([^&]*)/.exec(location.hash);if(!m)return;"
         "const tok=decodeURIComponent(m[1]);history.replaceState(null,\"\",location.pathname+location.search);"
         "for(const n of " + names.dump() + ")window[n]=(...a)=>fetch(\"/hv/\"+n,{method:\"POST\","
         "headers:{\"Authorization\":\"Bearer \"+tok,\"Content-Type\":\"application/json\"},"
         "body:JSON.stringify(a)}).then(r=>r.json().then(j=>{if(!r.ok)throw new Error(j&&j.error||r.status);return j;}));"
         "})();</script>";
}

// The bridge goes first in the head so that it exists before the page's own script runs.
std::string withBridge(std::string page, const pageSite& site) {
  auto head = page.find("<head>");
  size_t at = head == std::string::npos ? 0 : head + 6;
  page.insert(at, bridgeScript(site));
  return page;
}

}  // namespace

const pageSite& dashboardSite() {
  static const pageSite site{dashboardPage, boundFunctions};
  return site;
}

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

std::string pageTokenProblem(const std::string& token) {
  bool hex = true;
  size_t symbols = 0;
  for (unsigned char c : token) {
    bool alnum = std::isalnum(c) != 0;
    if (!alnum && c != '-' && c != '_' && c != '.' && c != '~' && c != '+' && c != '/' && c != '=')
      return "may hold only letters, digits and - _ . ~ + / =";
    if (!std::isxdigit(c)) hex = false;
    if (c != '=') symbols++;
  }
  // Hex digits carry 4 bits each; the base64 alphabets 6.
  size_t bits = hex ? 4 * symbols : 6 * symbols;
  if (bits < 128) return "is too short: it needs at least 128 bits (32 hex digits or 22 base64 characters)";
  return {};
}

size_t pageBodyLimit(const std::string& fn) {
  for (auto& b : kBigBodies)
    if (b.fn == fn) return b.limit;
  return kBodyLimit;
}

std::optional<pageResponse> refusePage(const pageRequest& r, const std::string& listenAuthority,
                                       const std::string& token, const pageSite& site) {
  auto host = r.headers.find("host");
  if (host == r.headers.end() || host->second != listenAuthority) return jsonError(403, "wrong host");

  std::string path = r.target.substr(0, r.target.find('?'));
  if (path == "/") {
    if (r.method != "GET") return jsonError(405, "use GET");
    return std::nullopt;
  }
  if (path.rfind("/hv/", 0) == 0) {
    if (r.method != "POST") return jsonError(405, "use POST");
    if (!carriesToken(r, token)) return jsonError(401, "missing or wrong token");
    std::string name = path.substr(4);
    bool known = false;
    for (auto& f : site.functions()) known = known || f.name == name;
    if (!known) return jsonError(400, "no page function named " + name);
    return std::nullopt;
  }
  return jsonError(404, "not found");
}

namespace {

void putUtf8(std::string& o, uint32_t cp) {
  if (cp < 0x80) {
    o += char(cp);
  } else if (cp < 0x800) {
    o += char(0xC0 | cp >> 6);
    o += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    o += char(0xE0 | cp >> 12);
    o += char(0x80 | (cp >> 6 & 0x3F));
    o += char(0x80 | (cp & 0x3F));
  } else {
    o += char(0xF0 | cp >> 18);
    o += char(0x80 | (cp >> 12 & 0x3F));
    o += char(0x80 | (cp >> 6 & 0x3F));
    o += char(0x80 | (cp & 0x3F));
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A large call is an array of texts (a file's name and content): each text
// is decoded straight into its own string, sized once, where the general
// parser would hold it twice more on the way. Anything else goes to that parser.
json bigTextArray(std::string_view b) {
  auto ws = [&](size_t& i) {
    while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r')) i++;
  };
  auto general = [&] { return parseJson(b); };
  json out = json::array();
  size_t i = 0;
  ws(i);
  if (i >= b.size() || b[i++] != '[') return general();
  ws(i);
  if (i < b.size() && b[i] == ']') return general();
  for (;;) {
    ws(i);
    if (i >= b.size() || b[i] != '"') return general();
    size_t start = ++i, end = start;
    while (end < b.size() && b[end] != '"') end += b[end] == '\\' ? 2 : 1;
    if (end >= b.size()) return general();
    std::string s;
    s.reserve(end - start);
    for (size_t k = start; k < end; k++) {
      unsigned char c = static_cast<unsigned char>(b[k]);
      if (c < 0x20) return general();
      if (c != '\\') {
        s += char(c);
        continue;
      }
      char e = b[++k];
      switch (e) {
        case '"': s += '"'; break;
        case '\\': s += '\\'; break;
        case '/': s += '/'; break;
        case 'b': s += '\b'; break;
        case 'f': s += '\f'; break;
        case 'n': s += '\n'; break;
        case 'r': s += '\r'; break;
        case 't': s += '\t'; break;
        case 'u': {
          auto quad = [&](size_t at) -> int {
            if (at + 4 > end) return -1;
            int v = 0;
            for (size_t q = at; q < at + 4; q++) {
              int d = hexDigit(b[q]);
              if (d < 0) return -1;
              v = v * 16 + d;
            }
            return v;
          };
          int hi = quad(k + 1);
          if (hi < 0) return general();
          k += 4;
          uint32_t cp = uint32_t(hi);
          if (hi >= 0xD800 && hi < 0xDC00) {
            int lo = k + 2 < end && b[k + 1] == '\\' && b[k + 2] == 'u' ? quad(k + 3) : -1;
            if (lo < 0xDC00 || lo >= 0xE000) return general();
            cp = 0x10000 + ((uint32_t(hi) - 0xD800) << 10) + (uint32_t(lo) - 0xDC00);
            k += 6;
          } else if (hi >= 0xDC00 && hi < 0xE000) {
            return general();
          }
          putUtf8(s, cp);
          break;
        }
        default:
          return general();
      }
    }
    out.push_back(json(std::move(s)));
    i = end + 1;
    ws(i);
    if (i < b.size() && b[i] == ',') {
      i++;
      continue;
    }
    if (i < b.size() && b[i] == ']') {
      i++;
      ws(i);
      if (i != b.size()) return general();
      return out;  // moved, where a conditional expression would copy it
    }
    return general();
  }
}

pageResponse answerPage(pageRequest r, const std::string& listenAuthority, const std::string& token,
                        const pageSite& site) {
  if (auto no = refusePage(r, listenAuthority, token, site)) return *no;
  std::string path = r.target.substr(0, r.target.find('?'));
  if (path == "/") {
    const std::string* page = site.page();
    if (!page) return {404, "text/plain; charset=utf-8", "The page isn\u2019t part of this build yet.\n"};
    return {200, "text/html; charset=utf-8", withBridge(*page, site)};
  }
  std::string name = path.substr(4);
  json args = r.body.size() > kBodyLimit ? bigTextArray(r.body)
                                         : parseJson(r.body.empty() ? std::string_view("[]") : std::string_view(r.body));
  if (args.is_discarded()) return jsonError(400, "the body must be a JSON array");
  // A file's text may be 35 MB: the raw body goes before the handler runs.
  if (r.body.size() > kBodyLimit) std::string().swap(r.body);
  auto out = callIn(site.functions(), name, std::move(args));
  if (!out) return jsonError(400, out.error());
  return {200, "application/json; charset=utf-8", jsonText(*out)};
}

pageHost::~pageHost() { stop(); }

std::expected<void, std::string> pageHost::start(const hostPort& hp, std::string token, const pageSite& site) {
  site_ = &site;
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

namespace {

bool sendResponse(net::sock c, const pageResponse& resp, bool closeAfter) {
  std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) + "\r\n";
  out += "Content-Type: " + resp.contentType + "\r\n";
  out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
  out += "Content-Security-Policy: frame-ancestors 'none'\r\n";
  out += closeAfter ? "Connection: close\r\n\r\n" : "\r\n";
  out += resp.body;
  return net::sendAll(c, out);
}

}  // namespace

void pageHost::serve() {
  {
    std::lock_guard l(mu_);
    if (stopping_ || listener_ == net::kBad) return;
    serving_ = true;
  }
  for (;;) {
    net::sock c = net::acceptConn(listener_);
    std::unique_lock l(mu_);
    // A cut connection's thread ends within a slice; past this many the
    // loop waits for them rather than start more.
    cv_.wait(l, [&] { return stopping_ || active_ < 2 * kPageConnections; });
    if (stopping_ || c == net::kBad) {
      l.unlock();
      net::closeSock(c);
      break;
    }
    bool room = makeRoom(l);
    if (stopping_) {
      l.unlock();
      net::closeSock(c);
      break;
    }
    if (!room) {
      // Refused at once: one client cannot make the host hold more.
      l.unlock();
      try {
        sendResponse(c, jsonError(503, "too many connections"), true);
      } catch (...) {
      }
      net::closeSock(c);
      continue;
    }
    std::shared_ptr<conn> me;
    try {
      me = std::make_shared<conn>();
      me->s = c;
      me->opened = clock::now();
      slots_.push_back(me);
      active_++;
      l.unlock();
      std::thread([this, me] { runConn(me); }).detach();
    } catch (...) {
      // Out of memory or threads: this connection goes, the host stays.
      if (!l.owns_lock()) l.lock();
      if (me && std::erase(slots_, me)) active_--;
      l.unlock();
      net::closeSock(c);
    }
  }
  std::lock_guard l(mu_);
  serving_ = false;
  cv_.notify_all();
}

bool pageHost::makeRoom(std::unique_lock<std::mutex>& l) {
  while (!stopping_ && int(slots_.size()) >= kPageConnections) {
    // The oldest connection still sending its first head gives way, once it
    // has had a moment to send it: one that has sent nothing yet cannot be
    // told from the token's holder, and a newer one may be the holder's,
    // whose head is on its way.
    auto old = std::find_if(slots_.begin(), slots_.end(), [](auto& k) { return k->at == phase::head; });
    if (old == slots_.end()) return false;
    auto due = (*old)->opened + std::chrono::milliseconds(kHeadGraceMs);
    if (clock::now() < due) {
      cv_.wait_until(l, due);
      continue;
    }
    (*old)->cut = true;
    slots_.erase(old);
  }
  return true;
}

void pageHost::runConn(const std::shared_ptr<conn>& me) noexcept {
  try {
    handleConn(*me);
  } catch (...) {
    // A fault in one request ends its connection, never the dashboard.
  }
  net::closeSock(me->s);
  std::lock_guard l(mu_);
  std::erase(slots_, me);
  active_--;
  cv_.notify_all();
}

bool pageHost::settle(conn& me, bool holder) {
  std::lock_guard l(mu_);
  if (me.cut) return false;
  if (!holder && std::count_if(slots_.begin(), slots_.end(), [](auto& k) { return k->at == phase::answer; }) >=
                     kPageConnections - kPageHeld)
    return false;
  me.at = holder ? phase::holder : phase::answer;
  return true;
}

void pageHost::stop() {
  std::unique_lock l(mu_);
  if (stopping_.exchange(true)) return;
  cv_.notify_all();
  // Wakes the accept loop with a connection of its own; the connections'
  // threads see the stop within a slice and close their own sockets.
  if (serving_) {
    l.unlock();
    net::touchTCP(authority(), kStopWaitMs);
    l.lock();
  }
  if (!cv_.wait_for(l, std::chrono::milliseconds(kStopWaitMs), [&] { return !serving_; })) {
    net::closeSock(listener_);  // the wake-up connection did not get through
    listener_ = net::kBad;
    cv_.wait(l, [&] { return !serving_; });
  }
  cv_.wait(l, [&] { return active_ == 0; });
  net::closeSock(listener_);
  listener_ = net::kBad;
}

int pageHost::receive(conn& me, char* buf, size_t n, clock::time_point until) {
  for (;;) {
    int left = msLeft(until);
    if (left == 0 || stopping_ || me.cut) return -1;
    int slice = me.at == phase::head ? kHeadSliceMs : kSliceMs;  // only this thread moves it on
    int got = net::recvSome(me.s, buf, int(std::min<size_t>(n, 1 << 20)), std::min(left, slice));
    if (got != net::kTimedOut) return got;
  }
}

void pageHost::handleConn(conn& me) {
  const net::sock c = me.s;
  std::string buf;
  std::vector<char> tmp(65536);
  for (bool first = true;; first = false) {  // keep-alive: one request after another
    clock::time_point until;
    if (first) {
      // Until its first head is in, a connection holds a slot anyone could.
      until = me.opened + std::chrono::milliseconds(limits_.headMs);
    } else {
      // The request's clock starts with its first byte.
      if (buf.empty()) {
        int n = receive(me, tmp.data(), tmp.size(), clock::now() + std::chrono::milliseconds(limits_.idleMs));
        if (n <= 0) return;
        buf.append(tmp.data(), size_t(n));
      }
      until = clock::now() + std::chrono::milliseconds(limits_.requestMs);
    }
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kHeaderLimit) return;
      int n = receive(me, tmp.data(), tmp.size(), until);
      if (n <= 0) return;
      buf.append(tmp.data(), size_t(n));
    }
    if (end > kHeaderLimit) return;
    if (first) until = me.opened + std::chrono::milliseconds(limits_.requestMs);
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
    if (auto it = r.headers.find("connection"); it != r.headers.end() && it->second == "close") closeAfter = true;
    if (r.headers.count("transfer-encoding")) return;  // chunked bodies are not spoken here
    size_t length = 0;
    if (auto it = r.headers.find("content-length"); it != r.headers.end()) {
      if (it->second.empty() || !std::all_of(it->second.begin(), it->second.end(), ::isdigit) || it->second.size() > 12)
        return;
      length = std::stoull(it->second);
    }
    auto no = refusePage(r, authority(), token_, *site_);
    // Only the token's holder keeps a connection open for another request.
    bool holder = !no && carriesToken(r, token_);
    if (!holder) closeAfter = true;
    if (first && !settle(me, holder)) {
      if (!me.cut) sendResponse(c, jsonError(503, "too many connections"), true);
      return;
    }
    // Host, token and function are known before any of the body: a refusal
    // reads none of it and ends the connection, whose body is still coming.
    if (no) {
      // A short rest of a body is read first, so that closing with it unread
      // does not reset the connection before the client has the answer.
      if (length - std::min(length, buf.size()) <= kDrainLimit) {
        auto soon = std::min(until, clock::now() + std::chrono::milliseconds(1000));
        while (buf.size() < length) {
          int n = receive(me, tmp.data(), tmp.size(), soon);
          if (n <= 0) break;
          buf.append(tmp.data(), size_t(n));
        }
      }
      sendResponse(c, *no, true);
      return;
    }
    std::string path = r.target.substr(0, r.target.find('?'));
    size_t limit = path.rfind("/hv/", 0) == 0 ? pageBodyLimit(path.substr(4)) : 0;
    if (length > limit) {
      sendResponse(c, jsonError(413, "too large"), true);
      return;
    }
    buf.reserve(length);  // grown once: a file's text is 35 MB
    while (buf.size() < length) {
      int n = receive(me, tmp.data(), std::min(tmp.size(), length - buf.size()), until);
      if (n <= 0) return;
      buf.append(tmp.data(), size_t(n));
    }
    if (buf.size() == length) {
      r.body = std::move(buf);
      buf = std::string();
    } else {
      r.body = buf.substr(0, length);
      buf.erase(0, length);
    }
    if (!sendResponse(c, answerPage(std::move(r), authority(), token_, *site_), closeAfter) || closeAfter) return;
  }
}

}  // namespace heron
