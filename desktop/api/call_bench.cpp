// One backend request with the shared client's kept connections beside one
// on a connection of its own (a TLS handshake each time), which needs a
// backend: registered only when HERON_API names one (tests/netns/cycles.sh
// sets it). And what many rounds of requests and speed tests leave behind.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "api/call.h"
#include "core/state.h"
#include "core/tasks.h"
#include "measure/speed.h"
#include "platform/http.h"

extern char** environ;

namespace heron {
namespace {

void BM_CallKeptAlive(benchmark::State& state) {
  setApiClient(makeHttpClient(std::chrono::seconds(20)));
  call("GET", "/api/whoami", std::nullopt, nullptr);  // the connection is made here, outside the timing
  int failed = 0;
  for (auto _ : state)
    if (call("GET", "/api/whoami", std::nullopt, nullptr)) failed++;
  state.counters["failed"] = failed;
  setApiClient(nullptr);
}

void BM_CallFreshConnection(benchmark::State& state) {
  int failed = 0;
  for (auto _ : state) {
    setApiClient(makeHttpClient(std::chrono::seconds(20)));
    if (call("GET", "/api/whoami", std::nullopt, nullptr)) failed++;
  }
  state.counters["failed"] = failed;
  setApiClient(nullptr);
}

const bool registeredCalls = [] {
  const char* api = std::getenv("HERON_API");
  if (!api || !*api) return false;
  benchmark::RegisterBenchmark("BM_CallKeptAlive", BM_CallKeptAlive)->Unit(benchmark::kMillisecond)->MinTime(1.0);
  benchmark::RegisterBenchmark("BM_CallFreshConnection", BM_CallFreshConnection)
      ->Unit(benchmark::kMillisecond)
      ->MinTime(1.0);
  return true;
}();

// What the dashboard keeps after many connects, without a tunnel: each round
// lets go of the kept connections as a connect or a disconnect does, runs a
// speed test with short stages and a backend call, against a plain HTTP
// server on loopback. Prints the process's resident memory, descriptors and
// threads every 25 rounds; the figures, not the time, are the result.
const char* kSpeedServer = R"(import http.server, os, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def reply(self, b=b'{}'):
        self.send_response(200)
        self.send_header('Content-Length', str(len(b)))
        self.end_headers()
        self.wfile.write(b)
    def do_GET(self):
        if not self.path.startswith('/api/speed/down'):
            return self.reply(b'{"via":"bench"}')
        n = 25000000
        self.send_response(200)
        self.send_header('Content-Length', str(n))
        self.end_headers()
        piece = bytes(65536)
        try:
            while n > 0:
                k = min(n, len(piece))
                self.wfile.write(piece[:k])
                n -= k
        except OSError:
            self.close_connection = True
    def do_POST(self):
        left = int(self.headers.get('Content-Length', '0'))
        try:
            while left > 0:
                got = self.rfile.read(min(left, 65536))
                if not got:
                    break
                left -= len(got)
        except OSError:
            self.close_connection = True
            return
        self.reply()
    def log_message(self, *a):
        pass
srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
srv.daemon_threads = True
srv.handle_error = lambda *a: None  # a test's stop cuts its connections
with open(sys.argv[1] + '.tmp', 'w') as f:
    f.write(str(srv.server_address[1]))
os.rename(sys.argv[1] + '.tmp', sys.argv[1])
srv.serve_forever()
)";

struct speedServer {
  pid_t pid = -1;
  int port = 0;
  std::string dir;
  bool start() {
    char tmpl[] = "/tmp/heron-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir = tmpl;
    std::string script = dir + "/server.py", portFile = dir + "/port";
    std::ofstream(script) << kSpeedServer;
    std::string a0 = "python3", a1 = script, a2 = portFile;
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    if (posix_spawnp(&pid, "python3", nullptr, nullptr, argv, environ) != 0) {
      pid = -1;
      return false;
    }
    for (int i = 0; i < 200 && port == 0; i++) {
      std::ifstream f(portFile);
      if (!(f >> port)) port = 0;
      if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return port != 0;
  }
  ~speedServer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

long statusField(const char* name) {
  std::ifstream f("/proc/self/status");
  std::string key;
  long v = 0;
  while (f >> key) {
    if (key == name) {
      f >> v;
      return v;
    }
    f.ignore(1 << 12, '\n');
  }
  return -1;
}

int descriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
    n--;  // the listing's own
  }
  return n;
}

void BM_RoundsResident(benchmark::State& state) {
  speedServer srv;
  if (!srv.start()) {
    state.SkipWithError("python3 could not serve on loopback");
    return;
  }
  const char* was = std::getenv("HERON_API");
  std::string before = was ? was : "";
  setenv("HERON_API", ("http://127.0.0.1:" + std::to_string(srv.port)).c_str(), 1);
  {
    // Through "a tunnel", so that no result becomes a saved baseline.
    std::lock_guard l(A().mu);
    A().st.Connected = true;
    A().st.Server = "bench";
  }
  setSpeedTiming({std::chrono::milliseconds(20), std::chrono::milliseconds(5)});
  const int rounds = int(state.range(0));
  long rss0 = 0, rss25 = 0, rssEnd = 0;
  int fd25 = 0, fdEnd = 0;
  long th25 = 0, thEnd = 0;
  for (auto _ : state) {
    for (int i = 1; i <= rounds; i++) {
      dropConnections();
      runTask([] { doSpeedTest(); });
      runTask([] { (void)call("GET", "/api/whoami", std::nullopt, nullptr); });
      waitTasks();
      if (i == 1) rss0 = statusField("VmRSS:");
      if (i % 25 == 0) {
        long rss = statusField("VmRSS:"), th = statusField("Threads:");
        int fd = descriptors();
        std::printf("round %d: %ld KB resident, %d descriptors, %ld threads\n", i, rss, fd, th);
        std::fflush(stdout);
        if (i == 25) rss25 = rss, fd25 = fd, th25 = th;
        rssEnd = rss, fdEnd = fd, thEnd = th;
      }
    }
  }
  state.counters["rss1_KB"] = double(rss0);
  state.counters["rss25_KB"] = double(rss25);
  state.counters["rssEnd_KB"] = double(rssEnd);
  state.counters["fd25"] = fd25;
  state.counters["fdEnd"] = fdEnd;
  state.counters["threads25"] = double(th25);
  state.counters["threadsEnd"] = double(thEnd);
  setSpeedTiming({});
  dropConnections();
  {
    std::lock_guard l(A().mu);
    A().st.Connected = false;
    A().st.Server.clear();
  }
  if (before.empty())
    unsetenv("HERON_API");
  else
    setenv("HERON_API", before.c_str(), 1);
}

// 25 rounds in the test command's short run; HERON_BENCH_ROUNDS=300 for the long one.
const bool registeredRounds = [] {
  const char* n = std::getenv("HERON_BENCH_ROUNDS");
  int rounds = n ? std::atoi(n) : 0;
  if (rounds < 25 || rounds > 100000) rounds = 25;
  benchmark::RegisterBenchmark("BM_RoundsResident", BM_RoundsResident)
      ->Arg(rounds)
      ->Iterations(1)
      ->Unit(benchmark::kSecond);
  return true;
}();


}  // namespace
}  // namespace heron
