#include "companion/pet.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "connection/connect.h"
#include "connection/pause.h"
#include "core/account.h"
#include "core/crypto.h"
#include "core/devsettings.h"
#include "core/state.h"
#include "core/tasks.h"
#include "platform/petwin.h"
#include "platform/sys.h"
#include "platform/window.h"
#include "tunnel/beat.h"
#include "ui/page.h"
#include "ui/pagehost.h"

namespace heron {

extern const unsigned char kPetHtml[];
extern const std::size_t kPetHtmlSize;

namespace {

std::mutex placeMu;
petPlace place;
std::atomic<int32_t> toggling{0};
std::atomic<uint64_t> logCounter{0};

int64_t civilSeconds(const std::tm& t) {
  // Days from 1970-01-01 of the proleptic Gregorian date, then the time.
  int64_t y = int64_t(t.tm_year) + 1900 - (t.tm_mon < 2 ? 1 : 0);
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t m = t.tm_mon + 1;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + t.tm_mday - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
}

void toggleTask() {
  load();
  auto [hb, live] = readBeat();
  if (live) {
    doDisconnect();
  } else {
    std::string want;
    {
      auto& a = A();
      std::lock_guard l(a.mu);
      want = a.sv.Server;
    }
    doConnect(want);
  }
  toggling = 0;
}

}  // namespace

petPlace currentPlace() {
  std::lock_guard l(placeMu);
  return place;
}
void setCurrentPlace(const petPlace& p) {
  std::lock_guard l(placeMu);
  place = p;
}
bool petToggling() { return toggling != 0; }

std::vector<boundFn> petFunctions(petHost& host) {
  using K = argKind;
  petHost* h = &host;
  return {
      {"pet_state", {},
       [](const json&) {
         auto [hb, live] = readBeat();
         auto& a = A();
         std::string theme, busy;
         {
           std::lock_guard l(a.mu);
           theme = a.sv.Settings.Theme;
           busy = a.st.Busy;
         }
         ojson o;
         o["connected"] = live && hb.HS != 0;  // carrying traffic, as the dashboard shows it
         o["busy"] = !busy.empty() || toggling != 0;
         o["server"] = hb.Server;
         o["theme"] = theme;
         return o;
       }},
      {"pet_toggle", {},
       [](const json&) {
         int32_t idle = 0;
         if (!toggling.compare_exchange_strong(idle, 1)) return ojson(false);
         runTask(toggleTask);
         return ojson(true);
       }},
      {"pet_drag", {},
       [h](const json&) {
         h->post([h] {
           h->move([](int x, int y) {
             petPlace p;
             {
               std::lock_guard l(placeMu);
               place.X = x;
               place.Y = y;
               place.On = true;
               p = place;
             }
             savePlace(p);
           });
         });
         return ojson(true);
       }},
      {"pet_resize", {K::whole},
       [h](const json& a) {
         // Far beyond either bound is as good as the bound, and cannot overflow.
         int64_t raw = a[0].is_number_integer() ? a[0].get<int64_t>() : int64_t(a[0].get<double>());
         int by = int(std::clamp<int64_t>(raw, -1000, 1000));
         int now;
         {
           std::lock_guard l(placeMu);
           now = place.Size;
         }
         h->post([h, by] {
           petPlace p;
           {
             std::lock_guard l(placeMu);
             int size = std::clamp(place.Size + by, 90, 360);
             int half = (size - place.Size) / 2;
             place.X -= half;
             place.Y -= half;
             place.Size = size;
             place.On = true;
             p = place;
           }
           h->layout(p.X, p.Y, p.Size);
           savePlace(p);
         });
         return ojson(now);
       }},
      {"pet_pause", {},
       [](const json&) {
         runTask([] { doPause(15); });
         return ojson(true);
       }},
      {"pet_hide", {},
       [h](const json&) {
         setPetOn(false);
         h->quit();
         return ojson(true);
       }},
      {"pet_open", {},
       [](const json&) {
         if (auto exe = sys::exePath()) (void)sys::startDetached(*exe, {});
         return ojson(true);
       }},
  };
}

petHooks& petWatchHooks() {
  static petHooks h{
      .wait = [](std::chrono::milliseconds d, std::stop_token st) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock l(mu);
        cv.wait_for(l, st, d, [] { return false; });
        return !st.stop_requested();
      },
  };
  return h;
}

void petWatch(petHost& host, std::stop_token st, std::chrono::milliseconds interval) {
  auto& h = petWatchHooks();
  for (;;) {
    if (!h.wait(interval, st)) return;
    load();
    if (!petAllowed()) {
      host.quit();
      return;
    }
  }
}

std::string petLogLine(const std::string& msg, std::time_t when) {
  std::tm lt{}, gt{};
#ifdef _WIN32
  localtime_s(&lt, &when);
  gmtime_s(&gt, &when);
#else
  localtime_r(&when, &lt);
  gmtime_r(&when, &gt);
#endif
  int64_t off = civilSeconds(lt) - civilSeconds(gt);
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                lt.tm_hour, lt.tm_min, lt.tm_sec);
  std::string zone = "Z";
  if (off != 0) {
    int64_t a = off < 0 ? -off : off;
    char z[16];
    std::snprintf(z, sizeof z, "%c%02d:%02d", off < 0 ? '-' : '+', int(a / 3600), int(a / 60 % 60));
    zone = z;
  }
  return std::string(stamp) + zone + " " + msg;
}

void petLog(const std::string& msg) {
  auto& p = A().P;
  if (sys::makeDirs(p.local, 0700)) return;
  std::string suffix = ".tmp-" + std::to_string(sys::pid()) + "-" + std::to_string(logCounter++);
  (void)sys::writeFileAtomic(p.petLog, petLogLine(msg, std::time(nullptr)), 0600, suffix);
}

const std::string* petPage() {
  static const std::string page = withApiBase(std::string(reinterpret_cast<const char*>(kPetHtml), kPetHtmlSize));
  return &page;
}

namespace {

// The companion's window through the window host.
class windowPet final : public petHost {
 public:
  explicit windowPet(windowHost& w) : w_(w) {}
  void post(std::function<void()> fn) override { w_.post(std::move(fn)); }
  void quit() override { w_.quit(); }
  void layout(int x, int y, int size) override { petwin::layout(w_.native(), x, y, size); }
  void move(std::function<void(int, int)> done) override { petwin::move(w_.native(), std::move(done)); }

 private:
  windowHost& w_;
};

#if HERON_DEV
// The page host has no window: posted work runs in order on one thread of
// its own, as it would on the window's, and there is nothing to shape or move.
class hostedPet final : public petHost {
 public:
  hostedPet() : worker_([this](std::stop_token st) { work(st); }) {}
  ~hostedPet() override {
    worker_.request_stop();
    cv_.notify_all();
  }
  void post(std::function<void()> fn) override {
    std::lock_guard l(mu_);
    jobs_.push_back(std::move(fn));
    cv_.notify_all();
  }
  void quit() override {
    // Not from a request's own thread: stop waits for every connection.
    std::thread([this] {
      caught([&] {
        if (host) host->stop();
      });
    }).detach();
  }
  void layout(int, int, int) override {}
  void move(std::function<void(int, int)>) override {}
  pageHost* host = nullptr;

 private:
  void work(std::stop_token st) {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock l(mu_);
        if (!cv_.wait(l, st, [&] { return !jobs_.empty(); })) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // One job that fails leaves the later ones to run.
      caught(fn);
    }
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_;
  std::jthread worker_;
};

std::vector<boundFn>* hostedTable = nullptr;
const std::vector<boundFn>& hostedFunctions() { return *hostedTable; }

int servePet(const std::string& spec, std::string token) {
  auto hp = parseLoopback(spec);
  if (!hp) {
    std::fprintf(stderr, "HeronVPN: HERON_PET_PAGE_HOST: %s\n", hp.error().c_str());
    return 1;
  }
  bool printed = token.empty();
  if (printed) {
    token = hexText(randomBytes(24));
  } else if (auto why = pageTokenProblem(token); !why.empty()) {
    std::fprintf(stderr, "HeronVPN: HERON_PET_PAGE_TOKEN %s\n", why.c_str());
    return 1;
  }
  static hostedPet pet;
  static std::vector<boundFn> table = petFunctions(pet);
  hostedTable = &table;
  static const pageSite site{petPage, hostedFunctions};
  static pageHost host;
  if (auto r = host.start(*hp, token, site); !r) {
    std::fprintf(stderr, "HeronVPN: companion page host: %s\n", r.error().c_str());
    return 1;
  }
  pet.host = &host;
  std::printf("companion page host: http://%s/\n", host.authority().c_str());
  if (printed) std::printf("companion page token: %s\n", token.c_str());
  std::fflush(stdout);
  petLog("on the page host");
  std::jthread watcher([](std::stop_token st) { caught([&] { petWatch(pet, st); }); });
  host.serve();
  return 0;
}
#endif

}  // namespace

int runPet(bool on) {
#if HERON_DEV
  std::string pageToken = dev::takePetPageToken();
  std::string pageSpec = dev::petPageHost();
#endif
  auto& a = A();
  if (!petwin::takeGuard()) {
    petLog("another Pebble is already on screen");
    return 0;
  }
  load();
  if (on) setPetOn(true);
  if (!petAllowed()) {
    petLog("the setting is off or you are signed out");
    return 0;
  }
  petwin::useBrowserData(a.P.petWeb);
  setCurrentPlace(loadPlace());
#if HERON_DEV
  if (!pageSpec.empty()) return servePet(pageSpec, std::move(pageToken));
#endif
  petPlace p = currentPlace();
  auto w = windowHost::create(
      {.title = "Pebble", .width = p.Size, .height = p.Size, .centred = false, .icon = 1, .devTools = false,
       .focusOnActivate = false});
  if (!w) {
    petLog("could not create his window (WebView2)");
    return 0;
  }
  auto& win = **w;
  windowPet pet(win);
  petLog("on screen");
  // The default corner needs the screen's size, which the display gives only
  // now that a window is open.
  setCurrentPlace(loadPlace());
  p = currentPlace();
  pet.layout(p.X, p.Y, p.Size);
  static std::vector<boundFn> table;
  table = petFunctions(pet);
  for (auto& f : table) {
    win.bind(f.name, [&f](const std::string& args) -> std::expected<std::string, std::string> {
      auto r = callIn(table, f.name, parseJson(args));
      if (!r) return std::unexpected(r.error());
      return r->dump(-1, ' ', false, json::error_handler_t::replace);
    });
  }
  std::jthread watcher([&pet](std::stop_token st) { caught([&] { petWatch(pet, st); }); });
  win.loadHTML(*petPage());
  win.run();
  return 0;
}

}  // namespace heron
