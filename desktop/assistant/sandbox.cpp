#include "assistant/sandbox.h"

#include <expected>
#include <memory>
#include <mutex>
#include <thread>

#include "api/call.h"
#include "core/crypto.h"
#include "core/state.h"

namespace heron {

namespace {

constexpr const char* kRefused = "the sandbox couldn’t take that file";
constexpr const char* kNoUpload = "couldn’t reach Tarn";
constexpr const char* kNoReport = "the sandbox didn’t say where to find its report";

std::mutex gMu;
sandboxTiming gTiming;
std::shared_ptr<HttpClient> gClient;

sandboxTiming timing() {
  std::lock_guard l(gMu);
  return gTiming;
}

std::shared_ptr<HttpClient> uploadClient() {
  std::lock_guard l(gMu);
  if (!gClient || gClient->limit() != gTiming.uploadLimit) gClient = makeHttpClient(gTiming.uploadLimit);
  return gClient;
}

void setSandbox(ojson j) {
  auto& a = A();
  std::lock_guard l(a.mu);
  a.st.Sandbox = std::make_shared<const ojson>(std::move(j));
}

void failSandbox(const std::string& msg) { setSandbox(ojson{{"error", msg}}); }

int b64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The decoded length of padded standard base64, or the decoder's complaint.
std::expected<size_t, std::string> decodedSize(std::string_view b) {
  if (b.size() % 4 != 0) return std::unexpected(std::string("the file’s content isn’t valid base64 (its length is wrong)"));
  size_t pad = 0;
  if (!b.empty() && b.back() == '=') pad++;
  if (b.size() > 1 && b[b.size() - 2] == '=') pad++;
  for (size_t i = 0; i + pad < b.size(); i++)
    if (b64Value(static_cast<unsigned char>(b[i])) < 0)
      return std::unexpected("the file’s content isn’t valid base64 (a bad character at " + std::to_string(i) + ")");
  return b.size() / 4 * 3 - pad;
}

// Quotes and line breaks in a name would end the header early; browsers
// write them the same way.
std::string headerName(std::string_view n) {
  std::string o;
  for (char c : n) {
    if (c == '"') o += "%22";
    else if (c == '\r') o += "%0D";
    else if (c == '\n') o += "%0A";
    else o += c;
  }
  return o;
}

// The id goes into the path as one segment, whatever the backend sent.
std::string pathSegment(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string o;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      o += char(c);
    } else {
      o += '%';
      o += hex[c >> 4];
      o += hex[c & 15];
    }
  }
  return o;
}

std::string idOf(const json& j) {
  if (!j.is_object()) return "";
  auto it = j.find("id");
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Polls the report until it is done or failed, at most polls times, waiting
// after every poll that did not end it.
void follow(const std::string& id, int polls, std::chrono::milliseconds wait) {
  std::string path = "/api/sandbox/" + pathSegment(id);
  for (int i = 0; i < polls; i++) {
    json out;
    if (!call("GET", path, std::nullopt, &out) && out.is_object()) {
      setSandbox(ojson(out));
      auto st = out.find("state");
      if (st != out.end() && st->is_string() && (*st == "done" || *st == "failed")) return;
    }
    std::this_thread::sleep_for(wait);
  }
}

}  // namespace

void setSandboxTiming(const sandboxTiming& t) {
  std::lock_guard l(gMu);
  gTiming = t;
}

std::expected<multipart, Error> fileForm(std::string_view fileName, std::string_view b) {
  auto n = decodedSize(b);
  if (!n) return std::unexpected(Error(n.error()));
  if (*n > kSandboxMax) return std::unexpected(Error(kTooLarge));
  multipart m;
  m.boundary = "HeronVPN-" + hexText(randomBytes(16));
  std::string head = "--" + m.boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + headerName(fileName) +
                     "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  std::string tail = "\r\n--" + m.boundary + "--\r\n";
  m.body.resize(head.size() + *n + tail.size());
  char* o = m.body.data();
  o = std::copy(head.begin(), head.end(), o);
  size_t full = b.size() - (b.size() && b.back() == '=' ? 4 : 0);
  for (size_t i = 0; i < full; i += 4) {
    uint32_t v = uint32_t(b64Value(b[i])) << 18 | uint32_t(b64Value(b[i + 1])) << 12 |
                 uint32_t(b64Value(b[i + 2])) << 6 | uint32_t(b64Value(b[i + 3]));
    *o++ = char(v >> 16);
    *o++ = char(v >> 8);
    *o++ = char(v);
  }
  if (full < b.size()) {
    int c0 = b64Value(b[full]), c1 = b64Value(b[full + 1]);
    int c2 = b[full + 2] == '=' ? 0 : b64Value(b[full + 2]);
    if (c0 < 0 || c1 < 0 || c2 < 0 || (b[full + 2] == '=' && b[full + 3] != '='))
      return std::unexpected(Error("the file’s content isn’t valid base64 (bad padding)"));
    uint32_t v = uint32_t(c0) << 18 | uint32_t(c1) << 12 | uint32_t(c2) << 6;
    *o++ = char(v >> 16);
    if (b[full + 2] != '=') *o++ = char(v >> 8);
  }
  std::copy(tail.begin(), tail.end(), o);
  return m;
}

void sandboxSubmit(std::string name, std::string base64) {
  setSandbox(ojson{{"state", "running"}, {"name", name}});
  auto form = fileForm(name, base64);
  // The text is no longer needed: only the body is kept while it uploads.
  std::string().swap(base64);
  if (!form) return failSandbox(form.error().text());

  auto t = timing();
  httpRequest req;
  req.method = "POST";
  req.url = apiBase() + "/api/sandbox/submit";
  req.headers.emplace_back("User-Agent", kUserAgent);
  req.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + form->boundary);
  std::string token;
  {
    std::lock_guard l(A().mu);
    token = A().sv.Token;
  }
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  req.body = std::move(form->body);
  if (Error bad = baseProblem()) return failSandbox(bad.text());
  auto rep = uploadClient()->send(req, kReplyLimit);
  req.body.reset();
  if (!rep) return failSandbox(kNoUpload);

  json reply = parseJson(rep->body);
  std::string id;
  if (rep->status < 300) {
    id = idOf(reply);
    // An accepted file without an id has no report to follow.
    if (id.empty()) return failSandbox(kNoReport);
  } else {
    std::string msg;
    if (reply.is_object()) take(reply, "error", msg);
    return failSandbox(msg.empty() ? kRefused : msg);
  }
  follow(id, t.submitPolls, t.submitWait);
  loadSandboxQuota();
}

void sandboxSearch(const std::string& query) {
  auto& a = A();
  {
    std::lock_guard l(a.mu);
    a.st.SandboxFind = std::make_shared<const ojson>(ojson{{"busy", true}, {"results", ojson::array()}});
  }
  json out;
  Error e = call("POST", "/api/sandbox/search", json{{"q", query}}, &out);
  if (!e && !out.is_object()) e = Error("the search gave no answer");
  ojson found = e ? ojson{{"error", e.text()}} : ojson(out);
  std::lock_guard l(a.mu);
  a.st.SandboxFind = std::make_shared<const ojson>(std::move(found));
}

void sandboxOpen(const std::string& job, const std::string& sha256, const std::string& name) {
  json out;
  Error e = call("POST", "/api/sandbox/open", json{{"job", job}, {"sha256", sha256}, {"name", name}}, &out);
  if (e) return failSandbox(e.text());
  std::string id = idOf(out);
  if (id.empty()) return failSandbox(kNoReport);
  setSandbox(ojson{{"state", "running"}, {"name", name}});
  auto t = timing();
  follow(id, t.openPolls, t.openWait);
}

void loadSandboxQuota() {
  json out;
  if (call("GET", "/api/sandbox/quota", std::nullopt, &out) || !out.is_object()) return;
  auto& a = A();
  std::lock_guard l(a.mu);
  a.st.SandboxQuota = std::make_shared<const ojson>(ojson(out));
}

}  // namespace heron
