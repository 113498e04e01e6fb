#include "measure/speed.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/call.h"
#include "core/account.h"
#include "core/state.h"
#include "core/tasks.h"
#include "tunnel/beat.h"

namespace heron {

namespace {

constexpr const char* kStageDown = "Testing download\u2026";
constexpr const char* kStageUp = "Testing upload\u2026";
// Added to the stage while another test waits for this one.
constexpr const char* kFollows = " Another test follows.";
constexpr size_t kUpRead = 65536;
constexpr int64_t kUpLength = 2097152;

std::mutex gCfgMu;
speedTiming gTiming;
std::shared_ptr<HttpClient> gClient;
bool gClientSet = false;  // by a test

// A start that came while a test ran; guarded by the state lock, as the
// running flag is.
bool gQueued = false;

std::atomic<uint64_t> gPathGen{0};
std::atomic<std::chrono::steady_clock::rep> gPathAt{0};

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
  // A connection that a change of path broke stalls; the stop ends it too.
  req.cancelled = [&stop] { return stop.stop_requested(); };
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
  req.cancelled = [&stop] { return stop.stop_requested(); };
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

double measure(std::chrono::nanoseconds window, int workers, const speedWork& work, std::chrono::nanoseconds warmup,
               const std::function<bool()>& abandon) {
  // Shared with the workers, which may outlive this call when abandoned.
  struct pool {
    std::atomic<int64_t> count{0};
    std::stop_source stop;
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  auto p = std::make_shared<pool>();
  for (int i = 0; i < workers; i++) {
    {
      std::lock_guard l(p->mu);
      p->running++;
    }
    // A worker that fails ends alone; one the system cannot start leaves the others measuring.
    bool started = caught([&] {
      std::thread([p, work] {
        caught([&] { work(p->stop.get_token(), p->count); });
        std::lock_guard l(p->mu);
        if (--p->running == 0) p->cv.notify_all();
      }).detach();
    });
    if (!started) {
      std::lock_guard l(p->mu);
      p->running--;
      break;
    }
  }
  std::this_thread::sleep_for(warmup);
  int64_t c0 = p->count.load();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  int64_t c1 = p->count.load();
  double secs = double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count()) / 1e9;
  p->stop.request_stop();
  std::unique_lock l(p->mu);
  while (!p->cv.wait_for(l, std::chrono::milliseconds(100), [&] { return p->running == 0; }))
    if (abandon && abandon()) break;  // the rest end by themselves, at their request limit at the latest
  return double(c1 - c0) * 8 / secs / 1000000;
}

namespace {

// What the path looked like at one moment of a test.
struct pathMark {
  uint64_t gen = 0;
  bool connected = false;
  bool live = false;
  int64_t since = 0;
  // A connect, disconnect or sign-out under way: the routes may have changed
  // before anything else shows it.
  bool busy = false;
  // A dead tunnel's block is up: nothing measured is the bare connection's.
  bool blocked = false;
  bool operator==(const pathMark&) const = default;
};

// The state lock is held; the heartbeat was read just before.
pathMark markPath(const app& a, const std::pair<beat, bool>& hb) {
  return {gPathGen.load(), a.st.Connected, hb.second, hb.second ? hb.first.Since : 0, !a.st.Busy.empty(),
          a.st.Blocked};
}

std::string stageText(const char* stage) { return std::string(stage) + (gQueued ? kFollows : ""); }

// Starts a test's record; the state lock is held.
pathMark beginTest(app& a, const std::pair<beat, bool>& hb) {
  a.st.Speed = speedResult{true, kStageDown, 0, 0, 0, a.st.Connected ? a.st.Server : std::string()};
  a.st.Speed.Stage = stageText(kStageDown);
  return markPath(a, hb);
}

// Runs the test begun at start; gives the start of the queued one that
// follows it, if any.
std::optional<pathMark> runTest(app& a, pathMark start) {
  speedTiming t = timing();
  std::shared_ptr<HttpClient> c = client();
  std::string base = apiBase();

  // Once the path changed the test is mixed whatever comes: workers whose
  // connections the change broke are not waited for.
  auto moved = [&start] { return gPathGen.load() != start.gen; };
  std::string downURL = base + "/api/speed/down?bytes=25000000";
  double down = measure(
      t.window, 4, [c, downURL](std::stop_token s, std::atomic<int64_t>& n) { downloadWorker(*c, downURL, s, n); },
      t.warmup, moved);
  auto hb = readBeat();
  pathMark mid;
  {
    std::lock_guard l(a.mu);
    mid = markPath(a, hb);
    a.st.Speed.Down = down;
    a.st.Speed.Stage = stageText(kStageUp);
  }

  auto payload = std::make_shared<std::string>();
  payload->reserve(size_t(kUpLength));
  for (int i = 0; i < 262144; i++) *payload += "heronvpn";
  std::string upURL = base + "/api/speed/up";
  double up = measure(
      t.window, 3,
      [c, upURL, payload](std::stop_token s, std::atomic<int64_t>& n) { uploadWorker(*c, upURL, *payload, s, n); },
      t.warmup, moved);

  hb = readBeat();
  bool baseline = false;
  std::optional<pathMark> next;
  {
    std::lock_guard l(a.mu);
    pathMark end = markPath(a, hb);
    // A tunnel that came or went at any point (also one that came and went
    // again) splits the figures between two paths, whatever they show: a
    // download that counted nothing because the routes changed under it too.
    bool mixed = start.busy || mid != start || end != start;
    a.st.Speed.Up = up;
    a.st.Speed.Running = false;
    a.st.Speed.Stage.clear();
    a.st.Speed.At = unixNow();
    a.st.Speed.Mixed = mixed;
    baseline = !mixed && a.st.Speed.Via.empty() && !end.connected && !end.live && !end.blocked;
    if (baseline && down > 0) {
      a.sv.Base = a.st.Speed;
      a.st.Base = a.sv.Base;
    }
    // Started under the same lock, so no other start slips in between.
    if (gQueued) {
      gQueued = false;
      next = beginTest(a, hb);
    }
  }
  if (baseline) {
    save();
    runTask([mbps = roundMbps(down)] { (void)call("POST", "/api/speedbase", json{{"mbps", mbps}}, nullptr); });
  }
  return next;
}

}  // namespace

void doSpeedTest() {
  auto& a = A();
  auto hb = readBeat();
  std::optional<pathMark> start;
  {
    std::lock_guard l(a.mu);
    if (a.st.Speed.Running) {
      // Remembered for the running test's task; a further start adds nothing.
      if (!gQueued) {
        gQueued = true;
        a.st.Speed.Stage += kFollows;
      }
      return;
    }
    start = beginTest(a, hb);
  }
  while (start) start = runTest(a, *start);
}

uint64_t pathGeneration() { return gPathGen.load(); }

std::chrono::steady_clock::time_point lastPathChange() {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(gPathAt.load()));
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
  gPathAt.store(std::chrono::steady_clock::now().time_since_epoch().count());
  gPathGen.fetch_add(1);
  std::lock_guard l(gCfgMu);
  if (!gClientSet) gClient.reset();
}

}  // namespace heron
