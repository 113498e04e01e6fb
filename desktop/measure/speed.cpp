#include "measure/speed.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/call.h"
#include "core/account.h"
#include "core/state.h"
#include "core/tasks.h"

namespace heron {

namespace {

constexpr const char* kStageDown = "Testing download\u2026";
constexpr const char* kStageUp = "Testing upload\u2026";
constexpr size_t kUpRead = 65536;
constexpr int64_t kUpLength = 2097152;

std::mutex gCfgMu;
speedTiming gTiming;
std::shared_ptr<HttpClient> gClient;
bool gClientSet = false;  // by a test

speedTiming timing() {
  std::lock_guard l(gCfgMu);
  return gTiming;
}

std::shared_ptr<HttpClient> client() {
  std::lock_guard l(gCfgMu);
  if (!gClient) gClient = makeHttpClient(std::chrono::seconds(30));
  return gClient;
}

void downloadWorker(HttpClient& c, const std::string& url, std::stop_token stop, std::atomic<int64_t>& n) {
  httpRequest req;
  req.url = url;
  // Each piece counts as it is read, and the stop is looked at between pieces.
  bodySink take = [&](const char*, size_t len) {
    n.fetch_add(int64_t(len));
    return !stop.stop_requested();
  };
  while (!stop.stop_requested()) {
    if (!c.stream(req, nullptr, 0, take)) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

void uploadWorker(HttpClient& c, const std::string& url, std::string_view payload, std::stop_token stop,
                  std::atomic<int64_t>& n) {
  httpRequest req;
  req.method = "POST";
  req.url = url;
  while (!stop.stop_requested()) {
    countingReader body{bytesReader{payload}, n, stop};
    bodySource src = [&](char* buf, size_t cap) { return body.read(buf, cap).n; };
    // A failure, also the one from a body cut short by the stop, is retried at once.
    (void)c.stream(req, src, kUpLength, nullptr);
  }
}

}  // namespace

readResult bytesReader::read(char* buf, size_t cap) {
  size_t k = std::min(cap, data.size() - pos);
  std::copy_n(data.data() + pos, k, buf);
  pos += k;
  return {k, pos == data.size()};
}

readResult countingReader::read(char* buf, size_t cap) {
  if (stop.stop_requested()) return {0, true};
  readResult got = r.read(buf, std::min(cap, kUpRead));
  n.fetch_add(int64_t(got.n));
  return got;
}

int64_t roundMbps(double down) { return int64_t(down + 0.5); }

double measure(std::chrono::nanoseconds window, int workers, const speedWork& work, std::chrono::nanoseconds warmup) {
  std::atomic<int64_t> count{0};
  std::stop_source stop;
  std::vector<std::thread> pool;
  pool.reserve(size_t(workers));
  for (int i = 0; i < workers; i++) {
    // A worker that fails ends alone; one the system cannot start leaves the others measuring.
    try {
      pool.emplace_back([&] { caught([&] { work(stop.get_token(), count); }); });
    } catch (...) {
      break;
    }
  }
  std::this_thread::sleep_for(warmup);
  int64_t c0 = count.load();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  int64_t c1 = count.load();
  double secs = double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count()) / 1e9;
  stop.request_stop();
  for (auto& t : pool) t.join();
  return double(c1 - c0) * 8 / secs / 1000000;
}

void doSpeedTest() {
  auto& a = A();
  {
    std::lock_guard l(a.mu);
    if (a.st.Speed.Running) return;
    a.st.Speed = speedResult{true, kStageDown, 0, 0, 0, a.st.Connected ? a.st.Server : std::string()};
  }
  speedTiming t = timing();
  std::shared_ptr<HttpClient> c = client();
  std::string base = apiBase();

  std::string downURL = base + "/api/speed/down?bytes=25000000";
  double down = measure(t.window, 4, [&](std::stop_token s, std::atomic<int64_t>& n) { downloadWorker(*c, downURL, s, n); },
                        t.warmup);
  {
    std::lock_guard l(a.mu);
    a.st.Speed.Down = down;
    a.st.Speed.Stage = kStageUp;
  }

  std::string payload;
  payload.reserve(size_t(kUpLength));
  for (int i = 0; i < 262144; i++) payload += "heronvpn";
  std::string upURL = base + "/api/speed/up";
  double up = measure(t.window, 3,
                      [&](std::stop_token s, std::atomic<int64_t>& n) { uploadWorker(*c, upURL, payload, s, n); },
                      t.warmup);

  bool baseline = false;
  {
    std::lock_guard l(a.mu);
    a.st.Speed.Up = up;
    a.st.Speed.Running = false;
    a.st.Speed.Stage.clear();
    a.st.Speed.At = unixNow();
    baseline = a.st.Speed.Via.empty() && !a.st.Connected;
    if (baseline && down > 0) {
      a.sv.Base = a.st.Speed;
      a.st.Base = a.sv.Base;
    }
  }
  if (!baseline) return;
  save();
  runTask([mbps = roundMbps(down)] { (void)call("POST", "/api/speedbase", json{{"mbps", mbps}}, nullptr); });
}

void setSpeedTiming(speedTiming t) {
  std::lock_guard l(gCfgMu);
  gTiming = t;
}

void setSpeedClient(std::unique_ptr<HttpClient> c) {
  std::lock_guard l(gCfgMu);
  gClientSet = c != nullptr;
  gClient = std::move(c);
}

void dropSpeedConnections() {
  std::lock_guard l(gCfgMu);
  if (!gClientSet) gClient.reset();
}

}  // namespace heron
