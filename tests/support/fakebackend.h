#pragma once
// A scripted stand-in for the account endpoints, on the loopback test server,
// for tests that need replies the real stand-in backend would never give.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "core/jsonutil.h"
#include "support/tempenv.h"
#include "support/testserver.h"

namespace heron::test {

// Holds answers until the test lets them go, so a test acts while a request
// is under way. A hold gives up after 10 s, so a failed test still ends.
struct heldReplies {
  std::mutex mu;
  std::condition_variable cv;
  int held = 0;
  bool released = false;
  // In a handler: waits until release().
  void hold() {
    std::unique_lock l(mu);
    held++;
    cv.notify_all();
    cv.wait_for(l, std::chrono::seconds(10), [&] { return released; });
  }
  // Waits until n requests are being held.
  bool holding(int n = 1) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return held >= n; });
  }
  // Lets every held answer go, and every later one at once.
  void release() {
    {
      std::lock_guard l(mu);
      released = true;
    }
    cv.notify_all();
  }
};

struct fakeBackend {
  std::mutex mu;
  int meStatus = 200;
  json me = json::object();
  int whoStatus = 200;
  json who = {{"ip", "198.51.100.20"}, {"via", ""}, {"city", "Portland"}, {"country", "US"}};
  int loginStatus = 200;
  json login = {{"token", "tok-1"}};
  std::chrono::milliseconds loginDelay{0}, meDelay{0};
  int devicesStatus = 200;
  json devices = {{"id", 42}, {"ip", "10.66.0.9"}};
  int meCalls = 0;
  // Runs while a request is being answered (the world changing meanwhile).
  std::function<void(const std::string& path)> during;

  TestServer srv{[this](const testRequest& r) { return answer(r); }};

  fakeBackend() { setEnv("HERON_API", srv.url()); }
  ~fakeBackend() { setEnv("HERON_API", ""); }

  testResponse answer(const testRequest& r) {
    if (during) during(r.path);
    std::lock_guard l(mu);
    auto reply = [](int status, const json& body, std::chrono::milliseconds d = {}) {
      return testResponse{status, {{"Content-Type", "application/json"}}, body.dump(), d};
    };
    if (r.path == "/api/me") {
      meCalls++;
      return reply(meStatus, meStatus < 300 ? me : json{{"error", "please sign in again"}}, meDelay);
    }
    if (r.path == "/api/whoami") return reply(whoStatus, who);
    if (r.path == "/api/ext/login")
      return reply(loginStatus, loginStatus < 300 ? login : json{{"error", "That e-mail and password don\u2019t match."}},
                   loginDelay);
    if (r.path == "/api/devices") return reply(devicesStatus, devicesStatus < 300 ? devices : json{{"error", "no room"}});
    if (r.path == "/api/logout") return reply(200, json::object());
    return reply(404, {{"error", "not found"}});
  }
};

}  // namespace heron::test
