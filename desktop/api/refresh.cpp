#include "api/refresh.h"

#include <memory>

#include "api/call.h"
#include "companion/place.h"
#include "core/state.h"
#include "core/tasks.h"
#include "measure/sessions.h"
#include "measure/usage.h"
#include "tunnel/beat.h"
#include "tunnel/spec.h"

namespace heron {

namespace {

// The members of the account reply the refresh uses.
struct accountReply {
  std::vector<server> nodes;
  bool hasPrefs = false;
  json prefs;
  std::optional<std::string> plan;
  std::string email;
};

accountReply readAccount(const json& j) {
  accountReply r;
  if (!j.is_object()) return r;
  if (auto it = j.find("nodes"); it != j.end() && it->is_array()) {
    for (auto& n : *it) {
      server s;
      fromJson(n, s);
      r.nodes.push_back(std::move(s));
    }
  }
  if (auto it = j.find("prefs"); it != j.end() && it->is_object()) {
    r.hasPrefs = true;
    r.prefs = *it;
  }
  if (auto it = j.find("quota"); it != j.end() && it->is_object()) {
    if (auto p = it->find("plan"); p != it->end() && p->is_string()) r.plan = p->get<std::string>();
  }
  if (auto it = j.find("user"); it != j.end() && it->is_object()) take(*it, "email", r.email);
  return r;
}

}  // namespace

void refresh() {
  auto& a = A();
  bool signedIn;
  {
    std::lock_guard l(a.mu);
    signedIn = !a.sv.Token.empty();
  }
  // The heartbeat is read again once the requests are done: a connect or a
  // disconnect that finished meanwhile must not be undone by this reading.
  bool liveBefore = readBeat().second;
  bool wg = haveWintun();

  Error meErr;
  accountReply acct;
  if (signedIn) {
    json me;
    meErr = call("GET", "/api/me", std::nullopt, &me);
    if (!meErr) acct = readAccount(me);
  }
  siteObservation obs;
  json who;
  Error whoErr = call("GET", "/api/whoami", std::nullopt, &who);
  if (!whoErr) fromJson(who, obs);

  std::lock_guard l(a.mu);
  auto [hb, live] = readBeat();
  auto& st = a.st;
  st.WireGuard = wg;
  // A tunnel that ended by itself (its adapter went, say) says why; a
  // disconnect under way or already done is no news.
  if (st.Connected && !live && !hb.Error.empty() && st.Busy.empty())
    st.Error = "The tunnel stopped: " + hb.Error;
  // Up means carrying traffic: a service still waiting for its first
  // handshake protects nothing yet.
  const bool up = live && hb.HS != 0;
  st.Connected = up;
  // What the backend saw while the tunnel came or went belongs to neither
  // path; a verification that finished meanwhile keeps its word.
  if (live == liveBefore) {
    st.Via = whoErr ? std::string() : obs.Via;
    st.IP = whoErr ? std::string() : obs.IP;
  }

  if (signedIn && meErr && meErr.status == 401) {
    a.sv.Token.clear();  // in memory only; the file keeps it until the next save
    signedIn = false;
  }
  st.SignedIn = signedIn;
  st.Email = a.sv.Email;

  if (signedIn && !meErr) {
    if (!acct.email.empty()) st.Email = acct.email;
    if (acct.hasPrefs) a.prefs = std::move(acct.prefs);
    if (acct.plan) st.Plan = *acct.plan;
    auto list = std::make_shared<std::vector<server>>();
    for (auto& s : acct.nodes)
      if (s.Online && !s.Pubkey.empty() && !s.Endpoint.empty()) list->push_back(s);
    if (list->empty()) list.reset();
    st.Servers = std::move(list);
  }

  st.Server = a.sv.Server;
  if (live && !hb.Server.empty()) st.Server = hb.Server;
  st.Verified = up && !st.Via.empty() && st.Via == st.Server;

  if (!signedIn || a.sv.Token.empty()) {
    st.DirectSight.reset();
    st.VPNSight.reset();
  } else if (!whoErr && st.Busy.empty() && live == liveBefore) {
    // When the tunnel came or went during the requests, the reading may have
    // gone either way: it is kept as neither.
    st.recordSight(live, refresherHooks().now(), obs);
  }

  st.Since = st.RX = st.TX = st.Beat = st.Handshake = 0;
  if (live) {
    st.Since = hb.Since;
    st.RX = hb.RX;
    st.TX = hb.TX;
    st.Beat = hb.Beat;
    st.Handshake = hb.HS;
  }
  noteSession(live, hb);

  st.Settings = a.sv.Settings;
  st.Settings.Pet = loadPlace().On;
  st.Base = a.sv.Base;

  if (live)
    noteUsage(hb.Since, hb.RX, hb.TX);
  else
    noteUsage(0, 0, 0);
  st.Usage = std::make_shared<std::vector<dayUse>>(lastWeek());

  st.Block = effDNS().second;

  if (a.sv.Settings.LocalNet == "on") {
    st.LocalNet = true;
  } else if (a.sv.Settings.LocalNet == "off") {
    st.LocalNet = false;
  } else {
    auto it = a.prefs.find("lan");
    st.LocalNet = it != a.prefs.end() && it->is_boolean() && it->get<bool>();
  }
}

void refresher(std::stop_token st) {
  while (!st.stop_requested()) {
    // A refresh that threw ends only itself; the next one comes as ever.
    caught(refresh);
    refresherHooks().wait(std::chrono::seconds(5), st);
  }
}

refreshHooks& refresherHooks() {
  static refreshHooks h{
      .now = [] { return unixNow(); },
      .wait = [](std::chrono::milliseconds d, std::stop_token st) { A().kick.wait(d, st); },
  };
  return h;
}

}  // namespace heron
