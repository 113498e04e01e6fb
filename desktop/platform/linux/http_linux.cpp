// The HTTPS client on libcurl (OpenSSL). Each request takes an easy handle
// of its own from a small pool and gives it back after, so a handle (and the
// connections it keeps alive) serves one request at a time: libcurl does not
// support sharing connections between threads at once. Name lookups and TLS
// sessions, which it does support sharing, are shared through a CURLSH.
// The library's functions are called through the table below, not its
// type-checking macros.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "core/devsettings.h"
#include "platform/http.h"

namespace heron {

namespace {

// libcurl and what it pulls in (TLS, Kerberos, LDAP, SSH, …) take about
// 20 ms to load, and the tunnel service and the set-up make no request: the
// library is loaded on the first request only, from the system's folder by
// its full path (never through the search path).
struct curlLib {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};
curlLib gLib;

std::once_flag gCurlOnce;
bool gCurlOk = false;

bool loadCurl() {
  void* lib = dlopen(HERON_CURL_SO, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return false;
  bool ok = true;
  auto get = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
    ok = ok && fn;
  };
  get(gLib.global_init, "curl_global_init");
  get(gLib.easy_init, "curl_easy_init");
  get(gLib.easy_setopt, "curl_easy_setopt");
  get(gLib.easy_getinfo, "curl_easy_getinfo");
  get(gLib.easy_perform, "curl_easy_perform");
  get(gLib.easy_reset, "curl_easy_reset");
  get(gLib.easy_cleanup, "curl_easy_cleanup");
  get(gLib.easy_strerror, "curl_easy_strerror");
  get(gLib.share_init, "curl_share_init");
  get(gLib.share_setopt, "curl_share_setopt");
  get(gLib.share_cleanup, "curl_share_cleanup");
  get(gLib.slist_append, "curl_slist_append");
  get(gLib.slist_free_all, "curl_slist_free_all");
  return ok;
}

void curlInit() {
  std::call_once(gCurlOnce, [] { gCurlOk = loadCurl() && gLib.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
}

}  // namespace
}  // namespace heron

#define curl_easy_init heron::gLib.easy_init
#define curl_easy_setopt heron::gLib.easy_setopt
#define curl_easy_getinfo heron::gLib.easy_getinfo
#define curl_easy_perform heron::gLib.easy_perform
#define curl_easy_reset heron::gLib.easy_reset
#define curl_easy_cleanup heron::gLib.easy_cleanup
#define curl_easy_strerror heron::gLib.easy_strerror
#define curl_share_init heron::gLib.share_init
#define curl_share_setopt heron::gLib.share_setopt
#define curl_share_cleanup heron::gLib.share_cleanup
#define curl_slist_append heron::gLib.slist_append
#define curl_slist_free_all heron::gLib.slist_free_all

namespace heron {
namespace {

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The CA bundle libcurl was built to use, falling back to Debian's.
std::string systemBundlePath() {
  const char* p = nullptr;
#if LIBCURL_VERSION_NUM >= 0x075400  // 7.84: CURLINFO_CAINFO
  if (CURL* h = curl_easy_init()) {
    char* v = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CAINFO, &v) == CURLE_OK && v) {
      std::string s = v;
      curl_easy_cleanup(h);
      return s;
    }
    curl_easy_cleanup(h);
  }
#endif
  p = "/etc/ssl/certs/ca-certificates.crt";
  return p;
}

struct pipes {
  const bodySink* sink;
  const bodySource* src;
  int64_t length = 0, sent = 0;
  bool stopped = false;
  const std::function<bool()>* cancelled = nullptr;
};

// libcurl calls it about once a second even when nothing moves.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* p = static_cast<pipes*>(user);
  return p->cancelled && (*p->cancelled)() ? 1 : 0;
}

size_t onData(char* data, size_t size, size_t n, void* user) {
  auto* p = static_cast<pipes*>(user);
  size_t len = size * n;
  if (!(*p->sink)(data, len)) {
    p->stopped = true;
    return 0;  // stops the transfer; the rest of the reply is never read
  }
  return len;
}

size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* p = static_cast<pipes*>(user);
  size_t room = size * n;
  if (int64_t(room) > p->length - p->sent) room = size_t(p->length - p->sent);
  size_t got = room ? (*p->src)(buf, room) : 0;
  if (got == 0 && p->sent < p->length) return CURL_READFUNC_ABORT;  // a short body is a failed request
  p->sent += int64_t(got);
  return got;
}

class curlClient final : public HttpClient {
 public:
  explicit curlClient(std::chrono::milliseconds total) : total_(total) {
    curlInit();
    if (!gCurlOk) return;  // every request says so
    share_ = curl_share_init();
    if (share_) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &curlClient::lock);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &curlClient::unlock);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    if (std::string extra = dev::caFile(); !extra.empty()) {
      // The extra authority joins the system's, it does not replace them.
      auto pem = readFile(extra);
      if (!pem) {
        caError_ = std::string("can’t read the authority file named by HERON_CA: ") + extra;
      } else {
        std::string bundle = readFile(systemBundlePath()).value_or("");
        if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
        caBlob_ = bundle + *pem;
        if (caBlob_.back() != '\n') caBlob_ += '\n';
      }
    }
  }

  ~curlClient() override {
    for (CURL* h : idle_) curl_easy_cleanup(h);
    if (share_) curl_share_cleanup(share_);
  }

  std::chrono::milliseconds limit() const override { return total_; }

  std::expected<httpReply, std::string> send(const httpRequest& req, size_t maxBody) override {
    httpReply rep;
    bodySink keep = [&](const char* d, size_t len) {
      size_t room = maxBody - rep.body.size();
      rep.body.append(d, std::min(len, room));
      return len <= room;
    };
    auto st = perform(req, nullptr, 0, keep);
    if (!st) return std::unexpected(st.error());
    rep.status = *st;
    return rep;
  }

  std::expected<int, std::string> stream(const httpRequest& req, const bodySource& src, int64_t length,
                                         const bodySink& sink) override {
    httpRequest r = req;
    r.body.reset();
    bodySink drop = [](const char*, size_t) { return true; };
    return perform(r, src ? &src : nullptr, length, sink ? sink : drop);
  }

 private:
  std::expected<int, std::string> perform(const httpRequest& req, const bodySource* src, int64_t length,
                                          const bodySink& sink) {
    if (!gCurlOk) return std::unexpected("the network library did not start");
    if (!caError_.empty()) return std::unexpected(caError_);
    CURL* h = take();
    if (!h) return std::unexpected("the network library could not make a request");

    pipes s{&sink, src, length};
    if (req.cancelled) s.cancelled = &req.cancelled;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* hdrs = nullptr;

    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500  // 7.85
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(h, CURLOPT_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // required with threads; timeouts still apply
    // The total limit holds on every path: connecting, a stalled transfer
    // (also caught earlier by the low-speed limit), and a name lookup, which
    // runs on libcurl's resolver thread and is abandoned, not waited for, when
    // the time is up.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(total_.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(std::min(total_, kConnectLimit).count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     long(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(
                                                   std::min(total_, kStallLimit)).count())));
#if LIBCURL_VERSION_NUM >= 0x075700  // 7.87
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
#endif
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &s);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, s.cancelled ? 0L : 1L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, s.cancelled ? &onProgress : nullptr);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &s);
    if (share_) curl_easy_setopt(h, CURLOPT_SHARE, share_);
    if (!caBlob_.empty()) {
      curl_blob blob{caBlob_.data(), caBlob_.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    }

    bool hasType = false;
    for (auto& [k, v] : req.headers) {
      if (strcasecmp(k.c_str(), "Content-Type") == 0) hasType = true;
      // "Name;" is how libcurl sends a header with an empty value.
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      hdrs = curl_slist_append(hdrs, line.c_str());
    }
    // No 100-continue round trip, and no form type made up for bodies sent without one.
    hdrs = curl_slist_append(hdrs, "Expect:");
    if (!hasType) hdrs = curl_slist_append(hdrs, "Content-Type:");

    if (src) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &onRead);
      curl_easy_setopt(h, CURLOPT_READDATA, &s);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(length));
      if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
      if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      // An empty body still says Content-Length: 0, which servers expect.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
      if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(hdrs);
    give(h);

    if (rc == CURLE_WRITE_ERROR && s.stopped) rc = CURLE_OK;  // the sink stopped it
    // Once the status has come, a failure while reading the body only ends it:
    // the part read is the reply.
    if (rc != CURLE_OK && status <= 0) {
      std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      return std::unexpected(msg);
    }
    if (status <= 0) return std::unexpected("no reply status");
    return int(status);
  }

  // An idle handle, with the connections it keeps, or a new one.
  CURL* take() {
    {
      std::lock_guard l(poolMu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  // Back to the pool with its options cleared and its connections kept.
  void give(CURL* h) {
    curl_easy_reset(h);
    {
      std::lock_guard l(poolMu_);
      if (idle_.size() < kPool) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<curlClient*>(user)->locks_[slot(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<curlClient*>(user)->locks_[slot(data)].unlock();
  }
  static size_t slot(curl_lock_data d) { return size_t(d) < kLocks ? size_t(d) : 0; }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  static constexpr size_t kPool = 4;  // idle handles kept; more at once are made and dropped
  static constexpr std::chrono::milliseconds kConnectLimit{10000};
  static constexpr std::chrono::milliseconds kStallLimit{15000};  // no byte either way for this long
  std::mutex poolMu_;
  std::vector<CURL*> idle_;
  std::chrono::milliseconds total_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;
  std::string caBlob_;
  std::string caError_;
};

}  // namespace

std::unique_ptr<HttpClient> makeHttpClient(std::chrono::milliseconds total) {
  return std::make_unique<curlClient>(total);
}

}  // namespace heron
