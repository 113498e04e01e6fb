#include "tunnel/recovery.h"

#include <algorithm>
#include <cstdio>

#include "core/crypto.h"
#include "core/devsettings.h"
#include "core/strictjson.h"
#include "platform/sys.h"

#if HERON_DEV && !defined(_WIN32)
#include <signal.h>
#include <unistd.h>
#endif

namespace heron {

namespace {

// The most text one DNS place may carry in the record (a resolv.conf is far smaller).
constexpr size_t kDnsTextLimit = 64 * 1024;

// Decimal, since a Windows LUID may not fit a signed JSON integer.
std::optional<uint64_t> readLuid(const std::string& s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = uint64_t(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Texts travel as base64: they are put back byte for byte, and JSON would
// not carry bytes that are not UTF-8.
std::optional<std::string> readText(const json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  auto raw = unbase64(it->get<std::string>());
  if (!raw || raw->size() > kDnsTextLimit) return std::nullopt;
  return *raw;
}

}  // namespace

std::string recordText(const changeRecord& r) {
  ojson j = ojson::object();
  ojson routes = ojson::array();
  for (auto& x : r.routes)
    routes.push_back({{"luid", std::to_string(x.luid)},
                      {"dest", x.dest.addr.text() + "/" + std::to_string(x.dest.bits)},
                      {"via", x.nextHop.text()}});
  j["routes"] = std::move(routes);
  ojson dns = ojson::array();
  for (auto& d : r.dns) {
    ojson e = {{"where", d.where}};
    if (d.before) e["before"] = base64(*d.before);
    e["ours"] = base64(d.ours);
    dns.push_back(std::move(e));
  }
  j["dns"] = std::move(dns);
  j["firewall"] = r.firewall;
  return dumpCompact(j) + "\n";
}

readRecord parseRecord(std::string_view text) {
  readRecord out;
  auto note = [&](std::string what) {
    if (out.problem.empty()) out.problem = std::move(what);
  };
  if (text.size() > kRecordLimit) {
    note("the record is too large");
    // Still: the firewall is lowered at every start anyway.
    return out;
  }
  json j;
  std::string err;
  if (!parseStrict(text, j, err)) {
    note(err);
    return out;
  }
  strictObj o(j);
  if (!o.ok()) {
    note(o.err());
    return out;
  }
  o.get("firewall", out.rec.firewall);
  if (!o.ok()) note(o.err());

  if (auto it = j.find("routes"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) note("\"routes\": expected a list");
    else
      for (auto& e : *it) {
        std::string luid, dest, via;
        strictObj r(e);
        r.get("luid", luid);
        r.get("dest", dest);
        r.get("via", via);
        auto l = readLuid(luid);
        auto p = parsePrefix(dest);
        auto h = parseIP(via);
        // Only ever a host route through a gateway of its own family: a
        // record that names a network (the default route, say) is not ours.
        if (!r.ok() || !l || *l == 0 || !p || !h || p->bits != (p->addr.v6 ? 128 : 32) || h->v6 != p->addr.v6 ||
            h->unspecified()) {
          note("a route in the record is damaged");
          continue;
        }
        out.rec.routes.push_back({*l, *p, *h});
      }
  }
  if (auto it = j.find("dns"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) note("\"dns\": expected a list");
    else
      for (auto& e : *it) {
        dnsKept d;
        strictObj r(e);
        r.get("where", d.where);
        auto ours = e.is_object() ? readText(e, "ours") : std::nullopt;
        const bool hasBefore = e.is_object() && e.contains("before") && !e["before"].is_null();
        auto before = hasBefore ? readText(e, "before") : std::nullopt;
        if (!r.ok() || d.where.empty() || !ours || (hasBefore && !before)) {
          note("a DNS setting in the record is damaged");
          continue;
        }
        d.ours = std::move(*ours);
        d.before = std::move(before);
        out.rec.dns.push_back(std::move(d));
      }
  }
  return out;
}

Error changeLog::save() {
  if (broken_) return broken_;
  if (!store_) return {};
  if (auto e = store_->write(recordText(rec_))) return Error("couldn\u2019t keep a record of the tunnel\u2019s changes: " + e.msg);
  return {};
}

Error changeLog::addRoute(const keptRoute& r) {
  if (std::find(rec_.routes.begin(), rec_.routes.end(), r) != rec_.routes.end()) return broken_;
  rec_.routes.push_back(r);
  return save();
}

void changeLog::dropRoute(const keptRoute& r) {
  std::erase(rec_.routes, r);
  // One that stays on record is only removed again at the next start.
  save();
}

Error changeLog::addDNS(const std::vector<dnsKept>& d) {
  // The first text is the user's; a later change is made over ours.
  for (auto& k : d) {
    auto same = [&](const dnsKept& x) { return x.where == k.where; };
    if (std::none_of(rec_.dns.begin(), rec_.dns.end(), same)) rec_.dns.push_back(k);
  }
  return save();
}

Error changeLog::firewall() {
  rec_.firewall = true;
  return save();
}

void changeLog::done() {
  rec_ = {};
  if (store_) store_->remove();
}

std::string undoLeftovers(recordStore& store, tunnelNet& net) {
  auto text = store.read();
  if (!text) return {};
  auto got = parseRecord(*text);
  for (auto& r : got.rec.routes) net.deleteRoute(r.luid, r.dest, r.nextHop, 0);
  for (auto& d : got.rec.dns) net.restoreDNS(d);
  net.lowerFirewall();
  store.remove();
  return got.problem;
}

void faultPoint(const char* step) {
#if HERON_DEV && !defined(_WIN32)
  static const std::string want = sys::env("HERON_FAULT_AFTER");
  if (!want.empty() && want == step) kill(getpid(), SIGKILL);
#else
  (void)step;
#endif
}

}  // namespace heron
