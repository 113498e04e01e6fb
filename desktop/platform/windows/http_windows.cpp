// The HTTPS client on WinHTTP. One session is shared by every request (WinHTTP
// is thread-safe); each request gets its own connect and request handles and a
// watchdog that closes the request when the total limit passes.
#include <array>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/devsettings.h"
#include "core/tasks.h"
#include "platform/http.h"
#include "platform/sys.h"
#include "platform/windows/sysdll.h"

namespace heron {

namespace {

using clock_t_ = std::chrono::steady_clock;

// WinHTTP and CryptoAPI, bound from the system folder on first use.
const win::winhttpFns& wh() { return win::winhttp(); }
const win::crypt32Fns& cr() { return win::crypt32(); }

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
  return w;
}

std::string narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(size_t(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

std::string winErr(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE from = nullptr;
  if (code >= 12000 && code < 13000) {
    from = GetModuleHandleW(L"winhttp.dll");
    flags |= FORMAT_MESSAGE_FROM_HMODULE;
  } else {
    flags |= FORMAT_MESSAGE_FROM_SYSTEM;
  }
  std::string msg;
  if (FormatMessageW(flags, from, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr) && buf) {
    msg = narrow(buf);
    LocalFree(buf);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ' || msg.back() == '.'))
      msg.pop_back();
  }
  if (msg.empty()) {
    switch (code) {
      case ERROR_WINHTTP_TIMEOUT: msg = "the operation timed out"; break;
      case ERROR_WINHTTP_CANNOT_CONNECT: msg = "can’t connect to the server"; break;
      case ERROR_WINHTTP_NAME_NOT_RESOLVED: msg = "the server name can’t be resolved"; break;
      case ERROR_WINHTTP_SECURE_FAILURE: msg = "the server’s certificate isn’t trusted"; break;
      case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: msg = "the secure connection failed"; break;
      case ERROR_WINHTTP_SECURE_INVALID_CA: msg = "the server’s certificate authority isn’t trusted"; break;
      case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: msg = "the server’s certificate is for another name"; break;
      case ERROR_WINHTTP_OPERATION_CANCELLED: msg = "the request was cancelled"; break;
      case ERROR_WINHTTP_CONNECTION_ERROR: msg = "the connection was reset"; break;
      case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: msg = "the address scheme isn’t supported"; break;
      case ERROR_WINHTTP_INVALID_URL: msg = "the address isn’t valid"; break;
      default: break;
    }
  }
  return (msg.empty() ? std::string("network error") : msg) + " (" + std::to_string(code) + ")";
}

// The extra authority from HERON_CA: its certificates as the only roots of a
// chain engine of their own.
struct extraTrust {
  HCERTSTORE roots = nullptr;
  HCERTCHAINENGINE engine = nullptr;

  ~extraTrust() {
    if (engine) cr().CertFreeCertificateChainEngine(engine);
    if (roots) cr().CertCloseStore(roots, 0);
  }

  // Empty on success.
  std::string load(const std::string& file) {
    std::ifstream f(std::filesystem::path(widen(file)), std::ios::binary);
    if (!f) return "can’t read the authority file named by HERON_CA: " + file;
    std::ostringstream ss;
    ss << f.rdbuf();
    std::string pem = ss.str();
    roots = cr().CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    if (!roots) return "can’t make a certificate store: " + winErr(GetLastError());
    static const std::string kBegin = "-----BEGIN CERTIFICATE-----", kEnd = "-----END CERTIFICATE-----";
    int added = 0;
    for (size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at)) {
      size_t end = pem.find(kEnd, at);
      if (end == std::string::npos) break;
      end += kEnd.size();
      std::string block = pem.substr(at, end - at);
      at = end;
      DWORD len = 0;
      if (!cr().CryptStringToBinaryA(block.data(), DWORD(block.size()), CRYPT_STRING_BASE64HEADER, nullptr, &len,
                                     nullptr, nullptr))
        continue;
      std::string der(len, '\0');
      if (!cr().CryptStringToBinaryA(block.data(), DWORD(block.size()), CRYPT_STRING_BASE64HEADER,
                                     reinterpret_cast<BYTE*>(der.data()), &len, nullptr, nullptr))
        continue;
      if (cr().CertAddEncodedCertificateToStore(roots, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                len, CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
        added++;
    }
    if (added == 0) return "the authority file named by HERON_CA holds no certificate: " + file;
    // Systems differ in which sizes of the config they take (Wine wants the
    // Windows 7 one). Without an exclusive root at all, the default engine is
    // used with our roots as an extra store; verify() then still demands that
    // the chain ends at one of them.
    CERT_CHAIN_ENGINE_CONFIG cfg{};
    cfg.hExclusiveRoot = roots;
    for (DWORD size : {DWORD(sizeof cfg), DWORD(offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveTrustedPeople) + sizeof(HCERTSTORE))}) {
      cfg.cbSize = size;
      if (cr().CertCreateCertificateChainEngine(&cfg, &engine)) return {};
      engine = nullptr;
    }
    return {};
  }

  // Whether cert chains to one of our roots and is valid for host.
  bool verify(PCCERT_CONTEXT cert, const std::wstring& host) const {
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    HCERTSTORE extra = cert->hCertStore;
    HCERTSTORE both = nullptr;
    if (!engine) {
      both = cr().CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
      if (!both) return false;
      cr().CertAddStoreToCollection(both, cert->hCertStore, 0, 0);
      cr().CertAddStoreToCollection(both, roots, 0, 0);
      extra = both;
    }
    bool built = cr().CertGetCertificateChain(engine, cert, nullptr, extra, &para, 0, nullptr, &chain) && chain;
    if (both) cr().CertCloseStore(both, 0);
    if (!built) return false;
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
    CERT_CHAIN_POLICY_PARA pp{};
    pp.cbSize = sizeof pp;
    pp.pvExtraPolicyPara = &ssl;
    // Our root is not in the system's store then; the check below stands in.
    if (!engine) pp.dwFlags = CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG;
    CERT_CHAIN_POLICY_STATUS ps{};
    ps.cbSize = sizeof ps;
    bool ok = cr().CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &pp, &ps) && ps.dwError == 0;
    // The chain's top must be one of ours, whatever else the engine knows.
    if (ok) {
      ok = false;
      if (chain->cChain > 0 && chain->rgpChain[0]->cElement > 0) {
        auto* simple = chain->rgpChain[0];
        PCCERT_CONTEXT top = simple->rgpElement[simple->cElement - 1]->pCertContext;
        PCCERT_CONTEXT found =
            cr().CertFindCertificateInStore(roots, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, top, nullptr);
        if (found) {
          ok = true;
          cr().CertFreeCertificateContext(found);
        }
      }
    }
    cr().CertFreeCertificateChain(chain);
    return ok;
  }
};

using thumbprint = std::array<BYTE, 32>;

// Servers (host:port) whose certificate, by SHA-256, was found to be from the
// extra authority, so a request to them need not build the chain again.
struct verifiedServers {
  std::mutex mu;
  std::map<std::wstring, thumbprint> known;

  bool knows(const std::wstring& server) {
    std::lock_guard l(mu);
    return known.count(server) > 0;
  }
  bool has(const std::wstring& server, const thumbprint& t) {
    std::lock_guard l(mu);
    auto it = known.find(server);
    return it != known.end() && it->second == t;
  }
  void put(const std::wstring& server, const thumbprint& t) {
    std::lock_guard l(mu);
    known[server] = t;
  }
  void drop(const std::wstring& server) {
    std::lock_guard l(mu);
    known.erase(server);
  }
};

bool sha256(PCCERT_CONTEXT cert, thumbprint& out) {
  DWORD len = DWORD(out.size());
  return cr().CryptHashCertificate2(BCRYPT_SHA256_ALGORITHM, 0, nullptr, cert->pbCertEncoded, cert->cbCertEncoded,
                                    out.data(), &len) &&
         len == out.size();
}

// Whether the server behind request h shows a certificate from the extra
// authority for host; remembered per server by thumbprint.
bool serverTrusted(HINTERNET h, const extraTrust& trust, verifiedServers& seen, const std::wstring& host,
                   const std::wstring& server) {
  PCCERT_CONTEXT cert = nullptr;
  DWORD len = sizeof cert;
  if (!wh().WinHttpQueryOption(h, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &len) || !cert) return false;
  thumbprint t{};
  bool hashed = sha256(cert, t);
  bool ok = hashed && seen.has(server, t);
  if (!ok) {
    ok = hashed && trust.verify(cert, host);
    if (ok)
      seen.put(server, t);
    else
      seen.drop(server);
  }
  cr().CertFreeCertificateContext(cert);
  return ok;
}

// The handle of the request in flight (first the probe, then the real one),
// closable once from whichever thread gets there first.
struct reqState {
  std::mutex mu;
  HINTERNET req = nullptr;
  bool closed = false;
  bool timedOut = false;
  bool rejected = false;
  const extraTrust* trust = nullptr;
  verifiedServers* seen = nullptr;
  std::wstring host, server;

  void close() {
    std::lock_guard l(mu);
    if (!closed && req) wh().WinHttpCloseHandle(req);
    closed = true;
  }
  void expire() {
    std::lock_guard l(mu);
    timedOut = true;
    if (!closed && req) wh().WinHttpCloseHandle(req);
    closed = true;
  }
  // Makes h the handle in flight, closing the one before; false (and h closed)
  // once the time is up.
  bool adopt(HINTERNET h) {
    std::lock_guard l(mu);
    if (!closed && req) wh().WinHttpCloseHandle(req);
    req = h;
    closed = timedOut;
    if (timedOut) wh().WinHttpCloseHandle(h);
    return !timedOut;
  }
};

// Runs before the request goes out on a connection that is already secured:
// the server's certificate must chain to the extra authority. Wine sends the
// request anyway, hence the probe in send().
void CALLBACK onStatus(HINTERNET h, DWORD_PTR ctx, DWORD status, LPVOID, DWORD) {
  if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || !ctx) return;
  auto* st = reinterpret_cast<reqState*>(ctx);
  if (!serverTrusted(h, *st->trust, *st->seen, st->host, st->server)) {
    st->rejected = true;
    st->close();  // aborts the send before any request data leaves
  }
}

class winClient final : public HttpClient {
 public:
  explicit winClient(std::chrono::milliseconds total) : total_(total) {
    if (!wh().missing.empty()) {
      setupError_ = "can’t start the network library: " + wh().missing;
      return;
    }
    session_ =
        wh().WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session_)  // before Windows 8.1
      session_ =
          wh().WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session_) setupError_ = "can’t start the network library: " + winErr(GetLastError());
    if (std::string ca = dev::caFile(); !ca.empty()) {
      trust_ = std::make_unique<extraTrust>();
      if (!cr().missing.empty())
        setupError_ = "can’t check certificates: " + cr().missing;
      else if (auto e = trust_->load(ca); !e.empty())
        setupError_ = e;
    }
  }

  ~winClient() override {
    if (session_) wh().WinHttpCloseHandle(session_);
  }

  std::chrono::milliseconds limit() const override { return total_; }

  std::expected<httpReply, std::string> send(const httpRequest& r, size_t maxBody) override {
    httpReply rep;
    bodySink keep = [&](const char* d, size_t len) {
      size_t room = maxBody - rep.body.size();
      rep.body.append(d, std::min(len, room));
      return rep.body.size() < maxBody;
    };
    auto st = perform(r, nullptr, 0, keep);
    if (!st) return std::unexpected(st.error());
    rep.status = *st;
    return rep;
  }

  std::expected<int, std::string> stream(const httpRequest& req, const bodySource& src, int64_t length,
                                         const bodySink& sink) override {
    bodySink drop = [](const char*, size_t) { return true; };
    return perform(req, src ? &src : nullptr, length, sink ? sink : drop);
  }

 private:
  std::expected<int, std::string> perform(const httpRequest& r, const bodySource* src, int64_t length,
                                          const bodySink& sink) {
    if (!setupError_.empty()) return std::unexpected(setupError_);
    auto deadline = clock_t_::now() + total_;
    auto left = [&]() -> DWORD {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_t_::now()).count();
      return ms < 1 ? 1 : DWORD(ms);
    };

    std::wstring url = widen(r.url);
    URL_COMPONENTS uc{};
    uc.dwStructSize = sizeof uc;
    uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUrlPathLength = uc.dwExtraInfoLength = DWORD(-1);
    if (!wh().WinHttpCrackUrl(url.c_str(), DWORD(url.size()), 0, &uc))
      return std::unexpected("the address isn’t valid: " + winErr(GetLastError()));
    if (uc.nScheme != INTERNET_SCHEME_HTTPS && uc.nScheme != INTERNET_SCHEME_HTTP)
      return std::unexpected(std::string("the address scheme isn’t supported"));
    bool secure = uc.nScheme == INTERNET_SCHEME_HTTPS;
    std::wstring host(uc.lpszHostName, uc.dwHostNameLength);
    std::wstring path(uc.lpszUrlPath ? uc.lpszUrlPath : L"", uc.dwUrlPathLength);
    if (uc.lpszExtraInfo) path.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    HINTERNET conn = wh().WinHttpConnect(session_, host.c_str(), uc.nPort, 0);
    if (!conn) return std::unexpected(winErr(GetLastError()));

    reqState st;
    st.host = host;
    st.server = host + L":" + std::to_wstring(uc.nPort);
    st.trust = trust_.get();
    st.seen = &seen_;

    // The watchdog: WinHTTP's own timeouts are per step, the limit is for the whole.
    std::mutex dogMu;
    std::condition_variable dogCv;
    bool finished = false;
    std::thread dog([&] {
      caught([&] {
        std::unique_lock l(dogMu);
        if (!dogCv.wait_until(l, deadline, [&] { return finished; })) st.expire();
      });
    });
    auto finish = [&] {
      {
        std::lock_guard l(dogMu);
        finished = true;
      }
      dogCv.notify_all();
      dog.join();
      st.close();
      wh().WinHttpCloseHandle(conn);
    };
    auto fail = [&](std::string why) -> std::expected<int, std::string> {
      finish();
      if (st.rejected) return std::unexpected(std::string("the server’s certificate isn’t from the authority named by HERON_CA"));
      if (st.timedOut) return std::unexpected(std::string("the request took longer than its time limit"));
      return std::unexpected(why);
    };

    bool relaxed = secure && trust_;
    // Opens a request on conn as the one in flight, with its share of the limit.
    auto open = [&](const wchar_t* verb, const wchar_t* target) -> std::expected<HINTERNET, std::string> {
      HINTERNET h = wh().WinHttpOpenRequest(conn, verb, target, nullptr, WINHTTP_NO_REFERER,
                                            WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
      if (!h) return std::unexpected(winErr(GetLastError()));
      if (!st.adopt(h)) return std::unexpected(std::string());
      DWORD ms = left();
      wh().WinHttpSetTimeouts(h, int(ms), int(ms), int(ms), int(ms));
      // Wine ignores the receive timeout above; this one it honours.
      wh().WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &ms, sizeof ms);
      DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
      wh().WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
      if (relaxed) {
        // Only the unknown root is let through here; the certificate is then
        // checked to be ours. Names, dates and usage stay checked.
        DWORD flags = 0, len = sizeof flags;
        wh().WinHttpQueryOption(h, WINHTTP_OPTION_SECURITY_FLAGS, &flags, &len);
        flags |= SECURITY_FLAG_IGNORE_UNKNOWN_CA;
        if (!wh().WinHttpSetOption(h, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags))
          return std::unexpected(winErr(GetLastError()));
      }
      return h;
    };

    std::wstring agent;
    for (auto& [k, v] : r.headers)
      if (_stricmp(k.c_str(), "User-Agent") == 0) agent = L"User-Agent: " + widen(v) + L"\r\n";

    // WinHTTP may send the request before the callback below can stop it, so a
    // server not yet known to be ours first gets a probe that carries nothing
    // secret: no credentials, no body, no cookies.
    if (relaxed && !seen_.knows(st.server)) {
      auto probe = open(L"HEAD", L"/");
      if (!probe) return fail(probe.error());
      if (!wh().WinHttpSendRequest(*probe, agent.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : agent.c_str(), DWORD(-1L),
                                   WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
        return fail(winErr(GetLastError()));
      if (!serverTrusted(*probe, *trust_, seen_, host, st.server)) {
        st.rejected = true;
        return fail("");
      }
      // Its answer is not needed; reading it lets the real request reuse the connection.
      wh().WinHttpReceiveResponse(*probe, nullptr);
    }

    std::wstring method = widen(r.method);
    auto opened = open(method.c_str(), path.c_str());
    if (!opened) return fail(opened.error());
    HINTERNET req = *opened;
    if (relaxed && wh().WinHttpSetStatusCallback(req, onStatus, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0) ==
                       WINHTTP_INVALID_STATUS_CALLBACK)
      return fail(winErr(GetLastError()));

    std::wstring hdrs;
    for (auto& [k, v] : r.headers) hdrs += widen(k) + L": " + widen(v) + L"\r\n";
    bool inline_ = r.body && !src;
    const void* body = inline_ ? r.body->data() : WINHTTP_NO_REQUEST_DATA;
    DWORD bodyLen = inline_ ? DWORD(r.body->size()) : 0;
    DWORD total = src ? DWORD(length) : bodyLen;
    if (!wh().WinHttpSendRequest(req, hdrs.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : hdrs.c_str(), DWORD(-1L),
                                 const_cast<void*>(body), bodyLen, total, reinterpret_cast<DWORD_PTR>(&st)))
      return fail(winErr(GetLastError()));
    if (st.rejected) return fail("");
    if (src) {
      std::string piece(size_t(1) << 16, '\0');
      for (int64_t left = length; left > 0;) {
        size_t n = (*src)(piece.data(), size_t(std::min<int64_t>(left, int64_t(piece.size()))));
        if (n == 0) return fail("the request body ended early");
        DWORD wrote = 0;
        if (!wh().WinHttpWriteData(req, piece.data(), DWORD(n), &wrote)) return fail(winErr(GetLastError()));
        left -= int64_t(n);
      }
    }
    if (!wh().WinHttpReceiveResponse(req, nullptr)) return fail(winErr(GetLastError()));

    DWORD status = 0, slen = sizeof status;
    if (!wh().WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                  WINHTTP_HEADER_NAME_BY_INDEX, &status, &slen, WINHTTP_NO_HEADER_INDEX))
      return fail(winErr(GetLastError()));

    // A failure while reading the body ends it; the part read is the reply.
    std::string chunk;
    while (clock_t_::now() < deadline) {
      DWORD avail = 0;
      if (!wh().WinHttpQueryDataAvailable(req, &avail) || avail == 0) break;
      size_t want = std::min<size_t>(size_t(avail), size_t(1) << 18);
      chunk.resize(want);
      DWORD got = 0;
      if (!wh().WinHttpReadData(req, chunk.data(), DWORD(want), &got) || got == 0) break;
      if (!sink(chunk.data(), got)) break;
    }
    finish();
    if (st.rejected) return std::unexpected(std::string("the server’s certificate isn’t from the authority named by HERON_CA"));
    return int(status);
  }

  std::chrono::milliseconds total_;
  HINTERNET session_ = nullptr;
  std::unique_ptr<extraTrust> trust_;
  verifiedServers seen_;
  std::string setupError_;
};

}  // namespace

std::unique_ptr<HttpClient> makeHttpClient(std::chrono::milliseconds total) {
  return std::make_unique<winClient>(total);
}

}  // namespace heron
