#include "api/call.h"

#include <cctype>
#include <memory>
#include <mutex>

#include "core/devsettings.h"
#include "core/state.h"
#include "measure/speed.h"

namespace heron {

namespace {

constexpr const char* kBadBase = "the service address isn’t a secure https address";
constexpr const char* kBadPath = "the request address isn’t valid";

std::mutex gClientMu;
std::shared_ptr<HttpClient> gReal;      // made once, on first use
std::shared_ptr<HttpClient> gOverride;  // tests

std::shared_ptr<HttpClient> currentClient() {
  std::lock_guard l(gClientMu);
  if (gOverride) return gOverride;
  if (!gReal) gReal = makeHttpClient(std::chrono::seconds(20));
  return gReal;
}

bool lowerEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Characters that may stand in a URL as written: printable ASCII without
// space and the few that RFC 3986 never allows unescaped. A '#' would cut the
// request short, so it is refused as well.
bool urlText(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
    switch (c) {
      case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}': case '#':
        return false;
    }
  }
  return true;
}

bool loopbackV4(std::string_view h) {
  int parts = 0;
  size_t i = 0;
  int first = -1;
  while (i <= h.size()) {
    size_t j = h.find('.', i);
    if (j == std::string_view::npos) j = h.size();
    auto p = h.substr(i, j - i);
    if (p.empty() || p.size() > 3) return false;
    int v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    if (parts == 0) first = v;
    parts++;
    i = j + 1;
  }
  return parts == 4 && first == 127;
}

bool loopbackHost(std::string_view h) {
  if (lowerEq(h, "localhost")) return true;
  if (h == "[::1]") return true;
  return loopbackV4(h);
}

// https:// anywhere; plain http:// only to this machine, where nothing is on
// the wire (tests and local development).
bool baseAllowed(const std::string& base) {
  if (!urlText(base)) return false;
  std::string_view rest;
  bool plain = false;
  if (base.size() > 8 && lowerEq(std::string_view(base).substr(0, 8), "https://")) {
    rest = std::string_view(base).substr(8);
  } else if (base.size() > 7 && lowerEq(std::string_view(base).substr(0, 7), "http://")) {
    rest = std::string_view(base).substr(7);
    plain = true;
  } else {
    return false;
  }
  auto end = rest.find_first_of("/?");
  auto authority = rest.substr(0, end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  std::string_view port;
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (host.empty()) return false;
  if (!port.empty()) {
    if (port.front() != ':' || port.size() < 2 || port.size() > 6) return false;
    for (char c : port.substr(1))
      if (c < '0' || c > '9') return false;
  }
  return !plain || loopbackHost(host);
}

std::string parseText(const json::exception& e) {
  // Drops the library's "[json.exception.parse_error.101] " tag.
  std::string s = e.what();
  if (!s.empty() && s.front() == '[') {
    if (auto p = s.find("] "); p != std::string::npos) s.erase(0, p + 2);
  }
  return s;
}

}  // namespace

std::string apiBase() {
  std::string b = dev::api();
  if (b.empty()) b = HERON_API_BASE;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

Error baseProblem() { return baseAllowed(apiBase()) ? Error() : Error(kBadBase); }

HttpClient& apiClient() { return *currentClient(); }

void dropConnections() {
  {
    std::lock_guard l(gClientMu);
    gReal.reset();  // the next request makes a fresh one
  }
  dropSpeedConnections();
}

void setApiClient(std::unique_ptr<HttpClient> c) {
  std::lock_guard l(gClientMu);
  gOverride = std::move(c);
}

Error call(const std::string& method, const std::string& path, const std::optional<json>& body,
           json* out) {
  std::string base = apiBase();
  if (!baseAllowed(base)) return Error(kBadBase);
  if (path.empty() || path.front() != '/' || !urlText(path)) return Error(kBadPath);

  httpRequest req;
  req.method = method;
  req.url = base + path;
  if (body) req.body = body->dump(-1, ' ', false, json::error_handler_t::replace);
  req.headers.emplace_back("User-Agent", kUserAgent);
  if (body) req.headers.emplace_back("Content-Type", "application/json");
  std::string token;
  {
    std::lock_guard l(A().mu);
    token = A().sv.Token;
  }
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);

  auto client = currentClient();
  auto rep = client->send(req, kReplyLimit);
  if (!rep) return Error(kUnreachable);

  if (rep->status < 300) {
    if (!out) return {};
    try {
      *out = json::parse(rep->body);
    } catch (const json::exception& e) {
      return Error(parseText(e));
    }
    return {};
  }
  std::string msg;
  json j = parseJson(rep->body);
  if (j.is_object()) take(j, "error", msg);
  if (msg.empty()) msg = "something went wrong (" + std::to_string(rep->status) + "). Try again";
  return apiErr(rep->status, std::move(msg));
}

}  // namespace heron
