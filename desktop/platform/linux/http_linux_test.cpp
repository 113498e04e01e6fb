#include "platform/http.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace heron {

namespace {

namespace fs = std::filesystem;

bool have(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

const char* kServer = R"(import http.server, os, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        b = b'{"ok":true}'
        self.send_response(200)
        self.send_header('Content-Length', str(len(b)))
        self.end_headers()
        self.wfile.write(b)
    def log_message(self, *a):
        pass
srv = http.server.HTTPServer(('127.0.0.1', 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
with open(sys.argv[3] + '.tmp', 'w') as f:
    f.write(str(srv.server_address[1]))
os.rename(sys.argv[3] + '.tmp', sys.argv[3])
srv.serve_forever()
)";

// A TLS server on 127.0.0.1 in a python3 child, ended by its pid.
struct tlsServer {
  pid_t pid = -1;
  int port = 0;

  bool start(const fs::path& dir, const std::string& name) {
    fs::path script = dir / "server.py", portFile = dir / (name + ".port");
    std::ofstream(script) << kServer;
    std::string a0 = "python3", a1 = script.string(), a2 = (dir / (name + ".pem")).string(),
                a3 = (dir / (name + ".key")).string(), a4 = portFile.string();
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
    if (posix_spawnp(&pid, "python3", nullptr, nullptr, argv, environ) != 0) {
      pid = -1;
      return false;
    }
    for (int i = 0; i < 200 && port == 0; i++) {
      std::ifstream f(portFile);
      if (f >> port) break;
      port = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return port != 0;
  }
  ~tlsServer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

void putEnv(const char* name, const std::string& v) {
  if (v.empty())
    unsetenv(name);
  else
    setenv(name, v.c_str(), 1);
}

}  // namespace

TEST(HttpLinux, TrustsTheExtraAuthorityOnlyForItsHost) {
  if (!have("python3") || !have("openssl")) GTEST_SKIP() << "python3 or openssl missing";
  fs::path dir = fs::temp_directory_path() / ("heron-tls-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string d = dir.string();

  // A throwaway authority, a certificate for 127.0.0.1 and one for another name.
  ASSERT_TRUE(run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                  " -subj '/CN=Heron Test CA' -keyout " + d + "/ca.key -out " + d + "/ca.pem"
                  " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"));
  struct leaf {
    const char* name;
    const char* san;
  } leaves[] = {{"good", "IP:127.0.0.1"}, {"other", "DNS:other.example"}};
  for (auto& l : leaves) {
    std::string n = d + "/" + l.name;
    std::ofstream(n + ".ext") << "subjectAltName=" << l.san
                              << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    ASSERT_TRUE(run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" +
                    std::string(l.name) + " -keyout " + n + ".key -out " + n + ".csr"));
    ASSERT_TRUE(run("openssl x509 -req -in " + n + ".csr -CA " + d + "/ca.pem -CAkey " + d +
                    "/ca.key -CAcreateserial -days 2 -extfile " + n + ".ext -out " + n + ".pem"));
  }

  tlsServer good, other;
  ASSERT_TRUE(good.start(dir, "good"));
  ASSERT_TRUE(other.start(dir, "other"));
  auto get = [](int port) {
    auto c = makeHttpClient(std::chrono::seconds(10));
    return c->send(httpRequest{"GET", "https://127.0.0.1:" + std::to_string(port) + "/", {}, std::nullopt}, 1024);
  };

  struct restore {
    std::string was;
    fs::path dir;
    ~restore() {
      putEnv("HERON_CA", was);
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } restoreAfter{std::getenv("HERON_CA") ? std::getenv("HERON_CA") : "", dir};

  putEnv("HERON_CA", "");
  auto r = get(good.port);
  ASSERT_FALSE(r) << "an unknown authority must not be trusted";
  EXPECT_NE(r.error().find("certificate"), std::string::npos) << r.error();

  putEnv("HERON_CA", d + "/ca.pem");
  r = get(good.port);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ok":true})");

  r = get(other.port);
  ASSERT_FALSE(r) << "a certificate for another name must fail";
  EXPECT_NE(r.error().find("name"), std::string::npos) << r.error();

  putEnv("HERON_CA", d + "/missing.pem");
  r = get(good.port);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("HERON_CA"), std::string::npos) << r.error();
}

// The time limit covers name lookups only because libcurl runs them on a
// thread of its own (a lookup in the request's thread cannot be cut short
// without signals, which threads must not use).
TEST(HttpLinux, NameLookupsCanBeCutShort) {
  curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->features & CURL_VERSION_ASYNCHDNS) << "libcurl " << v->version << " resolves names synchronously";
}

}  // namespace heron
