/*
 * Signs the user in and out against the backend and makes sure this machine has a registered
 * device key. Sign-in and sign-out each set a busy text, change the token and e-mail in the saved
 * account under A().mu, save, refresh the shown state, then clear the busy text. A failing step
 * clears the busy text and shows the error instead. ensureDevice keeps the saved device when
 * /api/me still lists the same id with the same public key; otherwise it generates a new pair and
 * registers it.
 */
#include "api/signin.h"

#include <algorithm>
#include <cctype>

#include "api/call.h"
#include "api/refresh.h"
#include "connection/connect.h"
#include "core/account.h"
#include "core/text.h"
#include "core/crypto.h"
#include "core/state.h"
#include "platform/sys.h"

namespace heron {

namespace {

std::string lower(std::string s) {
  // Casts to unsigned char first because passing a negative char to std::tolower is undefined.
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

void doLogin(const std::string& email, const std::string& password) {
  setBusy("Signing in\u2026", "");
  json reply;
  // The e-mail goes out trimmed but with its case as typed; the password is sent exactly as given,
  // spaces and all.
  json body = {{"email", std::string(trimSpace(email))}, {"password", password}};
  if (auto e = call("POST", "/api/ext/login", body, &reply)) {
    setBusy("", e.msg);
    return;
  }
  std::string token;
  // A reply without a token leaves it empty, so the account is saved signed out and no error is
  // shown.
  take(reply, "token", token);
  {
    auto& a = A();
    std::lock_guard l(a.mu);
    a.sv.Token = token;
    a.sv.Email = std::string(trimSpace(lower(email)));
  }
  save();
  // The refresh runs before the busy text clears, so the state already shows signed in when the
  // busy text goes.
  refresh();
  setBusy("", "");
}

void doLogout() {
  auto& a = A();
  a.deviceReady.store(0);
  setBusy("Signing out\u2026", "");
  overtakeConnects();
  // If the tunnel can't be brought down, sign-out stops here with the token still saved.
  if (auto e = tunnelDown()) {
    setBusy("", e.msg);
    return;
  }
  // Sent while the token is still set, so it carries the account's authorization. Its result is
  // ignored, and the local sign-out goes ahead even if the backend is unreachable.
  call("POST", "/api/logout", std::nullopt, nullptr);
  {
    std::lock_guard l(a.mu);
    // Only the token and e-mail go; the device id, keys, chosen server and settings stay in the
    // account.
    a.sv.Token.clear();
    a.sv.Email.clear();
  }
  save();
  refresh();
  setBusy("", "");
}

std::string deviceName(const std::string& host) {
  return (host.empty() ? std::string("Windows PC") : host) + " (app)";
}

std::expected<keyTexts, Error> newKeys() {
  auto kp = x25519Pair();
  if (!kp) return std::unexpected(Error(kp.error()));
  return keyTexts{base64(kp->priv), base64(kp->pub)};
}

Error ensureDevice() {
  auto& a = A();
  json me;
  if (auto e = call("GET", "/api/me", std::nullopt, &me)) return e;
  int64_t id;
  std::string pub;
  {
    std::lock_guard l(a.mu);
    id = a.sv.DeviceID;
    pub = a.sv.Pub;
  }
  // An empty saved public key skips the search and registers a new pair. Entries lacking an id or
  // pubkey are skipped; the ip is optional.
  if (auto it = me.find("devices"); it != me.end() && it->is_array() && !pub.empty()) {
    for (auto& d : *it) {
      int64_t did = 0;
      std::string dpub, dip;
      if (!take(d, "id", did) || !take(d, "pubkey", dpub)) continue;
      take(d, "ip", dip);
      if (did == id && dpub == pub) {
        std::lock_guard l(a.mu);
        a.sv.DeviceIP = dip;
        return {};
      }
    }
  }
  // The new keys are written to the account only after registration succeeds, so a failed POST
  // leaves the saved account unchanged.
  auto keys = newKeys();
  if (!keys) return keys.error();
  json reply;
  json body = {{"name", deviceName(sys::hostName())}, {"pubkey", keys->pub}};
  if (auto e = call("POST", "/api/devices", body, &reply)) return e;
  int64_t newId = 0;
  std::string ip;
  take(reply, "id", newId);
  take(reply, "ip", ip);
  {
    std::lock_guard l(a.mu);
    a.sv.DeviceID = newId;
    a.sv.DeviceIP = ip;
    a.sv.Priv = keys->priv;
    a.sv.Pub = keys->pub;
  }
  save();
  return {};
}

}  // namespace heron
