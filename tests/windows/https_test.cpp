// The WinHTTP client against HTTPS servers on loopback that tests/windows/run.sh
// starts: one with a certificate from the development authority named by
// HERON_CA ("ours"), one from another authority that the test makes a
// trusted root of this (throwaway) prefix ("other").
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/http.h"
#include "platform/sys.h"
#include "platform/windows/wide.h"
#include "windows/child.h"

namespace heron {
namespace {

// The PEM file's first certificate as DER.
std::string derOf(const std::string& pemPath) {
  auto pem = sys::readFile(win::widen(pemPath));
  if (!pem) return {};
  DWORD len = 0;
  if (!CryptStringToBinaryA(pem->data(), DWORD(pem->size()), CRYPT_STRING_BASE64HEADER, nullptr, &len, nullptr,
                            nullptr))
    return {};
  std::string der(len, '\0');
  CryptStringToBinaryA(pem->data(), DWORD(pem->size()), CRYPT_STRING_BASE64HEADER,
                       reinterpret_cast<BYTE*>(der.data()), &len, nullptr, nullptr);
  der.resize(len);
  return der;
}

// A root of the machine while it lives. Each change is its own open and
// close of the store, which is when the store is written.
struct trustedRoot {
  std::string der;
  bool added = false;
  static HCERTSTORE open() {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  }
  explicit trustedRoot(std::string d) : der(std::move(d)) {
    if (HCERTSTORE s = open()) {
      added = CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                               DWORD(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
      CertCloseStore(s, 0);
    }
  }
  ~trustedRoot() {
    HCERTSTORE s = open();
    if (!s) return;
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                    DWORD(der.size()));
    PCCERT_CONTEXT found = c ? CertFindCertificateInStore(s, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, c, nullptr)
                             : nullptr;
    if (found) CertDeleteCertificateFromStore(found);  // frees found
    if (c) CertFreeCertificateContext(c);
    CertCloseStore(s, 0);
  }
};

struct scopedCa {
  explicit scopedCa(const std::string& file) { SetEnvironmentVariableW(L"HERON_CA", win::widen(file).c_str()); }
  ~scopedCa() { SetEnvironmentVariableW(L"HERON_CA", nullptr); }
};

std::expected<httpReply, std::string> get(const std::string& port) {
  auto c = makeHttpClient(std::chrono::seconds(15));
  return c->send(httpRequest{"GET", "https://localhost:" + port + "/", {}, std::nullopt}, 1024);
}

TEST(HttpsWindows, TheDevelopmentAuthorityReplacesTheSystemsRoots) {
  if (sys::env("HERON_TEST_TLS_PORTS").empty()) GTEST_SKIP() << "no test servers (tests/windows/run.sh starts them)";
  std::string der = derOf(sys::env("HERON_TEST_CA_OTHER"));
  ASSERT_FALSE(der.empty());
  trustedRoot root(der);
  ASSERT_TRUE(root.added) << win::errorText(GetLastError());
  // Wine's chain engine reads the roots once per process, so the requests go
  // out from a fresh one.
  test::child c("checks", *sys::exePath(),
                {L"--gtest_brief=1", L"--gtest_also_run_disabled_tests",
                 L"--gtest_filter=HttpsWindows.DISABLED_InAProcessThatKnowsTheNewRoot"});
  c.finish(60000);
  EXPECT_NE(c.text.find("1 passed, 0 failed, 0 skipped"), std::string::npos) << c.text;
}

// Run by the test above only.
TEST(HttpsWindows, DISABLED_InAProcessThatKnowsTheNewRoot) {
  std::string ports = sys::env("HERON_TEST_TLS_PORTS");
  std::string ours = ports.substr(0, ports.find(',')), other = ports.substr(ports.find(',') + 1);

  // Without the setting the system's roots decide: "other" is one of them now.
  auto r = get(other);
  ASSERT_TRUE(r) << "the system should trust the other authority here: " << r.error();
  EXPECT_EQ(r->body, R"({"ok":true})");
  r = get(ours);
  EXPECT_FALSE(r) << "the development authority is not trusted without the setting";

  // With it, that authority is the only one.
  scopedCa ca(sys::env("HERON_TEST_CA_OURS"));
  r = get(ours);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  r = get(other);
  ASSERT_FALSE(r) << "a root of the system's must not count while HERON_CA is set";
  EXPECT_EQ(r.error(), "the server\u2019s certificate isn\u2019t from the authority named by HERON_CA");
}

}  // namespace
}  // namespace heron
