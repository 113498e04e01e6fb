/*
 * Tests sign-in, sign-out and device registration against the fake backend, each test running in a
 * temporary profile. The tests check what was sent to the backend and what ended up in the shared
 * state and saved account. They also reset the app and load again to check what actually reached
 * the account file.
 */
#include "api/signin.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "core/account.h"
#include "core/crypto.h"
#include "core/state.h"
#include "platform/sys.h"
#include "support/fakebackend.h"

namespace heron {

namespace {
// Copies are taken under A().mu so a test reads a consistent account while other threads may still
// write it.
saved savedNow() {
  std::lock_guard l(A().mu);
  return A().sv;
}
view stateNow() {
  std::lock_guard l(A().mu);
  return A().st;
}
}  // namespace

struct SignIn : ::testing::Test {
  test::tempProfile prof;
  test::fakeBackend be;
};

TEST_F(SignIn, KeepsTokenAndLowerCaseEmail) {
  setBusy("", "an earlier failure");
  std::mutex mu;
  // Written from the fake backend's request handler, which runs on another thread, hence the
  // separate mutex.
  std::optional<view> during;  // the state while the backend answers the sign-in
  be.during = [&](const std::string& path) {
    if (path != "/api/ext/login") return;
    std::lock_guard l(mu);
    during = stateNow();
  };
  // Mixed case and surrounding spaces in the e-mail, and spaces inside and around the password,
  // which must survive untouched.
  doLogin("  Demo@Tarn.EXAMPLE ", " pass word ");
  be.during = nullptr;
  {
    std::lock_guard l(mu);
    ASSERT_TRUE(during);
    EXPECT_EQ(during->Busy, "Signing in\u2026");
    // Setting the busy text at the start of sign-in clears the earlier error.
    EXPECT_EQ(during->Error, "");  // the old error goes at once
  }

  auto login = be.srv.requests().front();
  ASSERT_EQ(login.path, "/api/ext/login");
  auto body = json::parse(login.body);
  EXPECT_EQ(body["email"], "Demo@Tarn.EXAMPLE");
  EXPECT_EQ(body["password"], " pass word ");
  EXPECT_EQ(login.header("Content-Type"), "application/json");

  saved s = savedNow();
  EXPECT_EQ(s.Token, "tok-1");
  EXPECT_EQ(s.Email, "demo@tarn.example");
  view v = stateNow();
  EXPECT_EQ(v.Busy, "");
  EXPECT_EQ(v.Error, "");
  EXPECT_TRUE(v.SignedIn);  // the refresh ran before the busy text cleared

  // The account file has it too.
  resetApp(A().P);
  // Resetting the app and loading again re-reads the account file, proving that save wrote the
  // token.
  load();
  EXPECT_EQ(savedNow().Token, "tok-1");
}

TEST_F(SignIn, Failures) {
  struct Case {
    const char* name;
    int status;
    json reply;
    bool down;
    std::string want;
  } cases[] = {
      {"wrong password", 401, nullptr, false, "That e-mail and password don\u2019t match."},
      {"no connection", 200, nullptr, true, "couldn\u2019t reach Tarn. Check your internet connection"},
      {"reply without token", 200, json::object(), false, ""},
  };
  for (auto& c : cases) {
    // Each case starts from a fresh app state, so a token from an earlier case can't make the next
    // one pass.
    resetApp(A().P);
    {
      std::lock_guard l(be.mu);
      be.loginStatus = c.status;
      // A null reply in the table means the default reply with token tok-1; the tokenless case
      // sends an empty object.
      be.login = c.reply.is_null() ? json{{"token", "tok-1"}} : c.reply;
    }
    // A free port with nothing listening stands for a backend that can't be reached; the real URL
    // is restored right after.
    if (c.down) test::setEnv("HERON_API", "http://127.0.0.1:" + std::to_string(test::TestServer::freePort()));
    doLogin("a@b.c", "x");
    test::setEnv("HERON_API", be.srv.url());
    view v = stateNow();
    EXPECT_EQ(v.Error, c.want) << c.name;
    EXPECT_EQ(v.Busy, "") << c.name;
    EXPECT_EQ(savedNow().Token, "") << c.name;
    EXPECT_FALSE(v.SignedIn) << c.name;
  }
}

TEST_F(SignIn, LogoutKeepsTheDevice) {
  {
    std::lock_guard l(A().mu);
    A().sv = saved{.Token = "tok-1", .Email = "me@x.y", .DeviceID = 7, .DeviceIP = "10.66.0.7", .Priv = "cHJpdg==",
                   .Pub = "cHVi", .Server = "de-1"};
    A().sv.Settings.Theme = "moss";
    A().deviceReady = 1;
  }
  // Sign-out with the device already set up: deviceReady must drop to 0 and the device fields must
  // survive.
  doLogout();
  EXPECT_EQ(A().deviceReady.load(), 0);
  bool sawLogout = false;
  for (auto& r : be.srv.requests())
    if (r.path == "/api/logout") {
      sawLogout = true;
      // The logout request is sent with the still-valid token and carries no body, so it has no
      // Content-Type.
      EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
      EXPECT_FALSE(r.has("Content-Type"));
    }
  EXPECT_TRUE(sawLogout);
  resetApp(A().P);
  // After the reload, only the token and e-mail are gone; device, keys, server and theme came back
  // from the file.
  load();
  saved s = savedNow();
  EXPECT_EQ(s.Token, "");
  EXPECT_EQ(s.Email, "");
  EXPECT_EQ(s.DeviceID, 7);
  EXPECT_EQ(s.DeviceIP, "10.66.0.7");
  EXPECT_EQ(s.Pub, "cHVi");
  EXPECT_EQ(s.Server, "de-1");
  EXPECT_EQ(s.Settings.Theme, "moss");
}

TEST_F(SignIn, EnsureDeviceFindsOrRegisters) {
  auto pub = base64(std::string(32, 'k'));
  {
    std::lock_guard l(A().mu);
    A().sv.Token = "tok-1";
    A().sv.DeviceID = 5;
    A().sv.Pub = pub;
  }
  // The same id with the same key is this device: only its address is taken.
  be.me = {{"devices", json::array({{{"id", 4}, {"pubkey", pub}, {"ip", "10.66.0.4"}},
                                    {{"id", 5}, {"pubkey", pub}, {"ip", "10.66.0.5"}}})}};
  // ensureDevice returns an Error that tests false on success.
  EXPECT_FALSE(ensureDevice());
  EXPECT_EQ(savedNow().DeviceIP, "10.66.0.5");
  for (auto& r : be.srv.requests()) EXPECT_NE(r.path, "/api/devices");

  // Deleted on the web side: a fresh pair is registered under the host's name.
  be.me = {{"devices", json::array({{{"id", 5}, {"pubkey", "b3RoZXI="}, {"ip", "10.66.0.5"}}})}};
  EXPECT_FALSE(ensureDevice());
  saved s = savedNow();
  // The id and address come from the backend's registration reply.
  EXPECT_EQ(s.DeviceID, 42);
  EXPECT_EQ(s.DeviceIP, "10.66.0.9");
  EXPECT_NE(s.Pub, pub);
  // 44 characters is padded base64 for 32 bytes: 4 × ceil(32 / 3) = 44.
  ASSERT_EQ(s.Pub.size(), 44u);
  ASSERT_EQ(s.Priv.size(), 44u);
  EXPECT_EQ(unbase64(s.Priv)->size(), 32u);
  json reg;
  for (auto& r : be.srv.requests())
    if (r.path == "/api/devices") reg = json::parse(r.body);
  EXPECT_EQ(reg["pubkey"], s.Pub);
  EXPECT_EQ(reg["name"], deviceName(sys::hostName()));

  // A failed registration drops the new keys.
  be.me = {{"devices", json::array()}};
  // Registration is refused with 403; the returned error must carry its message and the account
  // must be left exactly as before.
  be.devicesStatus = 403;
  Error e = ensureDevice();
  EXPECT_EQ(e.msg, "no room");
  EXPECT_EQ(savedNow(), s);
}

TEST(DeviceName, FallsBackWhenHostUnknown) {
  EXPECT_EQ(deviceName("desk-7"), "desk-7 (app)");
  EXPECT_EQ(deviceName(""), "Windows PC (app)");
}

}  // namespace heron
