#include "measure/sessions.h"

#include "api/call.h"
#include "api/refresh.h"
#include "core/state.h"
#include "core/strictjson.h"
#include "measure/usage.h"
#include "platform/sys.h"

namespace heron {

namespace {

constexpr size_t kMaxSessions = 20;

fs::path badCopy(const fs::path& p) {
  fs::path b = p;
  b += ".bad";
  return b;
}

void writeSessions(app& a) {
  ojson list = ojson::array();
  for (auto& s : a.history) list.push_back(toJson(s));
  writeLocalJson(a.P.sessions, list);
}

}  // namespace

void loadSessions() {
  auto& a = A();
  auto text = sys::readFile(a.P.sessions);
  if (!text) {
    // A file that exists but cannot be read must not be overwritten later.
    a.historyLoaded = !sys::exists(a.P.sessions);
    return;
  }
  a.historyLoaded = true;

  json j = parseJson(*text);
  bool good = j.is_array();
  std::vector<session> list;
  if (good) {
    // Keep every record that is an object, with its well-typed members; a
    // member of the wrong type stays zero rather than costing the whole list.
    for (auto& e : j) {
      if (!e.is_object()) {
        good = false;
        continue;
      }
      session s;
      strictObj o(e);
      o.get("server", s.Server);
      o.get("city", s.City);
      o.get("cc", s.CC);
      o.get("start", s.Start);
      o.get("end", s.End);
      o.get("bytes", s.Bytes);
      if (!o.ok()) good = false;
      list.push_back(std::move(s));
    }
  }
  if (!good) (void)sys::writeFile(badCopy(a.P.sessions), *text, 0600);
  a.history = std::move(list);
}

void noteSession(bool up, const beat& b) {
  auto& a = A();
  if (a.wasUp && !up && a.lastBeat.Since != 0) {
    const beat& lb = a.lastBeat;
    session s;
    s.Server = lb.Server;
    s.Start = lb.Since;
    s.End = lb.Beat;
    s.Bytes = lb.RX + lb.TX;
    if (a.st.Servers)
      for (auto& sv : *a.st.Servers)
        if (sv.ID == s.Server) {
          s.City = sv.City;
          s.CC = sv.CC;
        }
    a.history.insert(a.history.begin(), std::move(s));
    if (a.history.size() > kMaxSessions) a.history.resize(kMaxSessions);
    if (a.historyLoaded) writeSessions(a);
  }
  // A tunnel that came or went (also by another process) changed the routes.
  if (a.wasUp != up) dropConnections();
  a.wasUp = up;
  if (up) a.lastBeat = b;
}

void clearHistory() {
  auto& a = A();
  {
    std::lock_guard l(a.mu);
    a.history.clear();
    a.usageTable = {};
  }
  // Copies kept aside from damaged files are history too.
  for (auto& p : {a.P.sessions, a.P.usage}) {
    (void)sys::removeFile(p);
    (void)sys::removeFile(badCopy(p));
  }
  refresh();
}

}  // namespace heron
