#include "tunnel/tunnel.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/text.h"
#include "core/crypto.h"
#include "platform/svcctl.h"
#include "platform/sys.h"
#include "tunnel/beat.h"
#include "tunnel/reach.h"
#include "tunnel/recovery.h"
#include "tunnel/spec.h"

namespace heron {

namespace {

constexpr const char* kNoUplink = "no internet connection found";

std::string fmt(const char* f, ...) __attribute__((format(gnu_printf, 1, 2)));
std::string fmt(const char* f, ...) {
  va_list ap, again;
  va_start(ap, f);
  va_copy(again, ap);
  int n = std::vsnprintf(nullptr, 0, f, ap);
  va_end(ap);
  std::string out(n > 0 ? size_t(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, f, again);
  va_end(again);
  return out;
}

using std::chrono::nanoseconds;

int64_t unixNow(wg::clock& clk) {
  return std::chrono::duration_cast<std::chrono::seconds>(nanoseconds(clk.wall())).count();
}

long long msSince(wg::clock& clk, int64_t t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(nanoseconds(clk.now() - t)).count();
}

struct systemClocks : tunnelClock {
  int64_t now() override { return wg::systemClock().now(); }
  int64_t wall() override { return wg::systemClock().wall(); }
  bool waitFor(stopSignal& stop, std::chrono::milliseconds d, bool early) override { return stop.waitFor(d, early); }
};

// UTF-8 on both systems; string() can throw on Windows for names outside the code page.
std::string pathText(const std::filesystem::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}


// A signed decimal integer; anything else, overflow included, reads as 0.
int64_t readInt(std::string_view v) {
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return 0;
  uint64_t n = 0;
  const uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    uint64_t d = uint64_t(c - '0');
    if (n > (limit - d) / 10) return 0;
    n = n * 10 + d;
  }
  return neg ? int64_t(0 - n) : int64_t(n);
}

struct deviceState {
  int64_t rx = 0, tx = 0, hs = 0, port = 0;
};

deviceState readState(const std::string& text) {
  deviceState s;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = line.substr(0, eq);
    auto val = line.substr(eq + 1);
    if (key == "rx_bytes")
      s.rx = readInt(val);
    else if (key == "tx_bytes")
      s.tx = readInt(val);
    else if (key == "last_handshake_time_sec")
      s.hs = readInt(val);
    else if (key == "listen_port")
      s.port = readInt(val);
  }
  return s;
}

// The IPv4 address among the resolver's answers, mapped ones included.
std::optional<ipAddr> firstIPv4(const std::vector<ipAddr>& addrs) {
  for (auto& a : addrs) {
    if (!a.v6) return a;
    bool mapped = std::all_of(a.b.begin(), a.b.begin() + 10, [](uint8_t x) { return x == 0; }) && a.b[10] == 0xff &&
                  a.b[11] == 0xff;
    if (mapped) {
      ipAddr v4;
      std::copy(a.b.begin() + 12, a.b.end(), v4.b.begin());
      return v4;
    }
  }
  return std::nullopt;
}

ipAddr unspecifiedOf(bool v6) {
  ipAddr a;
  a.v6 = v6;
  return a;
}

std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

int saturatedInt(int64_t v) {
  return int(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Whether the allowed list carries the whole internet, and then whether it
// leaves the local network outside (the public-only list); nothing otherwise.
std::optional<bool> wholeInternet(const std::vector<std::string>& allowed) {
  auto canon = [](std::string_view a) -> std::optional<std::string> {
    auto p = parsePrefix(trimSpace(a));
    if (!p) return std::nullopt;
    return p->addr.text() + "/" + std::to_string(p->bits);
  };
  std::vector<std::string> have;
  for (auto& a : allowed)
    if (auto c = canon(a)) {
      if (*c == "0.0.0.0/0") return false;
      have.push_back(*c);
    }
  for (auto& want : splitList(kPublicOnly))
    if (std::find(have.begin(), have.end(), canon(want).value_or("")) == have.end()) return std::nullopt;
  return true;
}

// Undoes what set-up made, however runTunnel returns.
struct cleanup {
  tunnelNet& net;
  changeLog& log;
  std::unique_ptr<wgDevice> dev;
  std::optional<std::pair<uint64_t, ipPrefix>> serverRoute;
  ipAddr serverHop;
  bool firewall = false;
  ~cleanup() {
    if (serverRoute) net.deleteRoute(serverRoute->first, serverRoute->second, serverHop, 0);
    if (dev) dev->close();
    // What the adapter did not take with it (none where it holds its DNS itself).
    for (auto& d : log.record().dns) net.restoreDNS(d);
    // Last, so that nothing leaves around the tunnel while it winds down.
    if (firewall) net.lowerFirewall();
    // Only now: a process killed half-way through this leaves the record for the next start.
    log.done();
  }
};

}  // namespace

tunnelClock& systemTunnelClock() {
  static systemClocks c;
  return c;
}

Error runTunnel(const std::filesystem::path& specPath, stopSignal& stop, tunnelNet& net, tunnelClock& clk,
                changeLog* log) {
  return runTunnel(specPath, stop, net, svc::currentAccount(), clk, log);
}

std::expected<std::string, std::string> b64hex(std::string_view key) {
  auto raw = unbase64(key);
  if (!raw || raw->size() != 32) return std::unexpected(std::string("bad key"));
  return hexText(*raw);
}

std::expected<physicalRoute, std::string> physicalDefault(tunnelNet& net, uint64_t excludeLUID) {
  auto rows = net.routes4();
  if (!rows) return std::unexpected(rows.error());
  return physicalDefault(net, *rows, excludeLUID);
}

std::expected<physicalRoute, std::string> physicalDefault(tunnelNet& net, const std::vector<routeRow>& rows,
                                                          uint64_t excludeLUID) {
  std::optional<physicalRoute> best;
  uint64_t bestCost = 0;
  for (auto& r : rows) {
    if (r.prefixLen != 0 || r.luid == excludeLUID) continue;
    auto s = net.getIf(r.luid, false);
    if (!s || !s->connected || r.validLifetime == 0) continue;
    uint64_t cost = uint64_t(r.metric) + uint64_t(s->metric);
    if (!best || cost < bestCost) {
      best = physicalRoute{r.luid, r.nextHop};
      bestCost = cost;
    }
  }
  if (!best) return std::unexpected(std::string(kNoUplink));
  return *best;
}

namespace {

// Why the tunnel settings file was not used, in words fit for the user.
std::string refusalText(const sys::folder::refusal& r) {
  using why = sys::folder::refused;
  switch (r.why) {
    case why::missing:
      return "the tunnel settings file is missing";
    case why::notPlain:
      return "the tunnel settings file isn\u2019t a plain file, so it wasn\u2019t read";
    case why::linked:
      return "the tunnel settings file has a second name (a hard link), so it wasn\u2019t read";
    case why::foreign:
      return "the tunnel settings file belongs to another account, so it wasn\u2019t read";
    case why::tooLarge:
      return "the tunnel settings file is too large, so it wasn\u2019t read";
    case why::unreadable:
      break;
  }
  return "couldn\u2019t read the tunnel settings file: " + r.detail;
}

// Puts the text in the note's place, or appends it and keeps the place, so
// a note that is said again replaces itself rather than growing the list.
void putNote(std::vector<std::string>& notes, std::optional<size_t>& at, std::string text) {
  if (!at) {
    at = notes.size();
    notes.emplace_back();
  }
  notes[*at] = std::move(text);
}

// The uplink the encrypted traffic leaves by, as the monitor follows it.
struct uplinkState {
  physicalRoute inUse;
  bool lost = false;  // no default route at the last look
  std::optional<size_t> movedNote, routeNote;
};

// Takes the tunnel onto the uplink `to` (or back onto the same one after a
// gap): the socket's binding, the server route, a fresh handshake.
void followUplink(tunnelNet& net, wgDevice& dev, cleanup& undo, uplinkState& up, std::vector<std::string>& notes,
                  const ipPrefix& server, const physicalRoute& to, bool tied) {
  const bool moved = to != up.inUse;
  // Kept on record first; without the record the route is not made, and the
  // next pass tries again.
  if (auto e = undo.log.addRoute({to.luid, server, to.nextHop})) {
    putNote(notes, up.routeNote, "server route: " + e.msg);
    return;
  }
  if (tied && dev.canBind()) {
    auto idx = net.ifIndex(to.luid);
    // Never left pinned to the old uplink: unbound, the server route decides.
    if (!idx || dev.bind4(*idx)) dev.bind4(0);
  }
  // The new route goes in before the old one goes, so the server is never
  // reached through the tunnel itself.
  const bool had = undo.serverRoute.has_value();
  const bool same = had && physicalRoute{undo.serverRoute->first, undo.serverHop} == to;
  if (auto e = net.addRoute(to.luid, server, to.nextHop, 0)) {
    // On the same uplink the route is most likely still there.
    if (!same) {
      putNote(notes, up.routeNote, "server route: " + e.msg);
      undo.log.dropRoute({to.luid, server, to.nextHop});
    }
  } else {
    if (had && !same) {
      net.deleteRoute(undo.serverRoute->first, undo.serverRoute->second, undo.serverHop, 0);
      undo.log.dropRoute({undo.serverRoute->first, undo.serverRoute->second, undo.serverHop});
    }
    undo.serverRoute.emplace(to.luid, server);
    undo.serverHop = to.nextHop;
  }
  dev.roam();
  if (moved) {
    auto name = net.ifName(to.luid);
    putNote(notes, up.movedNote, name.empty() ? "moved to another network" : "moved to another network (" + name + ")");
  }
  up.inUse = to;
  up.lost = false;
}

// This computer's networks but those of the tunnel's adapters (`ours`) and
// the server routes; the gateway is the uplink's.
std::expected<reachView, std::string> reachOf(tunnelNet& net, const std::vector<routeRow>& rows,
                                              const std::vector<uint64_t>& ours, const ipAddr& server,
                                              const ipAddr& gateway) {
  auto held = net.addresses();
  if (!held) return std::unexpected(held.error());
  std::erase_if(*held, [&](const ifAddr& a) { return std::find(ours.begin(), ours.end(), a.luid) != ours.end(); });
  // An interface is up as its addresses say; one with none, as its settings
  // say, and one that cannot be read counts as up, so its networks stay guarded.
  std::map<uint64_t, bool> up;
  for (auto& a : *held) up[a.luid] = up[a.luid] || a.up;
  auto isUp = [&](uint64_t luid) {
    auto [at, fresh] = up.try_emplace(luid, true);
    if (fresh)
      if (auto s = net.getIf(luid, false)) at->second = s->connected;
    return at->second;
  };
  reachView v;
  v.routed = routedNets(rows, ours, server, isUp);
  // Read for the allowed IPv6 prefixes only; a system without IPv6 has none to take.
  if (auto six = net.routes6()) {
    auto more = routedNets(*six, ours, server, isUp);
    v.routed.insert(v.routed.end(), more.begin(), more.end());
  }
  v.local = std::move(*held);
  v.gateway = gateway;
  return v;
}

}  // namespace

Error runTunnel(const std::filesystem::path& specPath, stopSignal& stop, tunnelNet& net, const std::string& owner,
                tunnelClock& clk, changeLog* kept) {
  changeLog none;
  changeLog& log = kept ? *kept : none;
  // The folder is one the user can write: every file in it is reached through
  // this one handle and never through a link, so nothing planted there can
  // make this process read, write or delete anything else.
  auto opened = sys::folder::open(specPath.parent_path(), true);
  if (!opened) return opened.error();  // nowhere safe to leave a heartbeat
  sys::folder& dir = *opened;
  const std::string specName = pathText(specPath.filename());

  auto fail = [&](const std::string& text) {
    beat b;
    b.PID = sys::pid();
    b.Beat = unixNow(clk);
    b.Error = text;
    writeBeat(b, dir);
    return Error(text);
  };

  if (owner.empty()) return fail("the set-up named no account that may use the tunnel; run it again");
  // The file carries the private key: gone before anything else can fail.
  auto text = dir.take(specName, owner, kSpecLimit);
  if (!text) return fail(refusalText(text.error()));

  auto parsed = parseSpec(*text);
  if (!parsed) return fail(parsed.error());
  tunnelSpec spec = std::move(*parsed);

  dir.remove(kStopName);

  auto privHex = b64hex(spec.Priv);
  auto peerHex = privHex ? b64hex(spec.PeerPub) : privHex;
  if (!privHex || !peerHex) return fail("the tunnel keys are damaged; sign out and in again");

  auto addr = parsePrefix(spec.Address + "/32");
  if (!addr) return fail("invalid CIDR address: " + spec.Address + "/32");

  auto found = net.resolve(spec.Endpoint);
  if (!found || found->empty()) return fail(fmt("couldn’t find the %s server", spec.City.c_str()));
  auto serverIP = firstIPv4(*found);
  if (!serverIP) return fail("the server has no IPv4 address");

  const int64_t t0 = clk.now();

  const uint64_t stale = net.staleAdapter().value_or(0);
  auto rows = net.routes4();
  if (!rows) return fail(rows.error());
  auto phys = physicalDefault(net, *rows, stale);
  if (!phys) return fail(phys.error());

  // The file is the user's to write; what it asks for is done with system
  // rights, for every account on this computer.
  auto view = reachOf(net, *rows, {stale}, *serverIP, phys->nextHop);
  if (!view) return fail("couldn’t read this computer’s network addresses: " + view.error());
  if (auto e = checkReach(spec, *serverIP, *view)) return fail(e.msg);

  // The encrypted packets must fit the uplink: 60 bytes of IPv4, UDP and WireGuard overhead.
  if (auto s = net.getIf(phys->luid, false); s && s->nlMtu != 0) {
    int64_t limit = std::max<int64_t>(int64_t(s->nlMtu) - 60, 1280);
    if (spec.MTU > limit) spec.MTU = limit;
  }

  auto adapter = net.createAdapter(saturatedInt(spec.MTU));
  if (!adapter) return fail("couldn’t create the Tarn adapter: " + adapter.error());

  cleanup undo{net, log, nullptr, std::nullopt, phys->nextHop};
  auto made = net.createDevice(*adapter);
  // Without a device there is nothing that owns the adapter; count it as the adapter failing.
  if (!made) return fail("couldn’t create the Tarn adapter: " + made.error());
  undo.dev = std::move(*made);
  wgDevice& dev = *undo.dev;
  // The first handshake is published at once rather than at the next pass.
  dev.onHandshake([&stop] { stop.nudge(); });

  const std::string endpoint = serverIP->text() + ":" + std::to_string(uint16_t(spec.Port));
  std::string config = "private_key=" + *privHex + "\nreplace_peers=true\npublic_key=" + *peerHex +
                       "\nendpoint=" + endpoint + "\nreplace_allowed_ips=true\n";
  for (auto& a : spec.Allowed) {
    // A line break would smuggle further keys into the device's configuration.
    if (a.find_first_of("\r\n") != std::string::npos)
      return fail("tunnel settings: an allowed IP holds a line break");
    config += "allowed_ip=" + a + "\n";
  }
  if (auto e = dev.set(config)) return fail("tunnel settings: " + e.msg);

  if (auto e = dev.up()) return fail(e.msg);

  if (auto e = net.setAddresses(*adapter, {*addr})) return fail("adapter address: " + e.msg);

  std::vector<ipAddr> dns;
  for (auto& d : spec.DNS)
    if (auto a = parseIP(trimSpace(d)); a && !a->v6) dns.push_back(*a);
  // What the DNS change reaches beyond the adapter is on record before it is made.
  Error dnsErr;
  if (auto change = net.dnsChanges(*adapter, dns); !change)
    dnsErr = Error(change.error());
  else if (auto e = log.addDNS(*change))
    return fail(e.msg);
  else
    dnsErr = net.setDNS(*adapter, dns);
  faultPoint("dns");

  for (bool v6 : {false, true}) {
    auto s = net.getIf(*adapter, v6);
    if (!s) continue;
    s->autoMetric = false;
    s->metric = 0;
    if (!v6) s->nlMtu = uint32_t(spec.MTU);
    net.setIf(*adapter, v6, *s);
  }

  std::vector<std::string> notes{fmt("tunnel MTU %lld", (long long)spec.MTU)};
  // Not fatal, but said: otherwise the protection level would show as in force.
  if (dnsErr) notes.push_back("dns: " + dnsErr.msg);

  if (auto idx = net.ifIndex(phys->luid); !idx)
    notes.push_back("adapter: " + idx.error());
  else if (dev.canBind())
    if (auto e = dev.bind4(*idx)) notes.push_back("bind: " + e.msg);

  // Raised before the first route, so nothing goes around the tunnel once it
  // takes traffic. A tunnel that cannot block does not run: it would show as
  // protected while traffic leaves beside it.
  if (auto local = wholeInternet(spec.Allowed)) {
    firewallPlan plan;
    plan.adapter = *adapter;
    plan.server = *serverIP;
    plan.port = uint16_t(spec.Port);
    if (auto got = dev.get())
      if (int64_t p = readState(*got).port; p > 0 && p <= 0xffff) plan.listenPort = uint16_t(p);
    plan.dns = dns;
    plan.localNet = *local;
    plan.account = owner;
    if (auto e = log.firewall()) return fail(e.msg);
    // Lowered even after a failed raise: a system may have made part of it.
    undo.firewall = true;
    if (auto e = net.raiseFirewall(plan)) return fail("couldn’t raise the firewall: " + e.msg);
    notes.push_back("firewall up");
  }

  uplinkState up;
  up.inUse = *phys;
  const ipPrefix serverPrefix{*serverIP, 32};
  const keptRoute first{phys->luid, serverPrefix, phys->nextHop};
  if (auto e = log.addRoute(first)) return fail(e.msg);
  if (auto e = net.addRoute(phys->luid, serverPrefix, phys->nextHop, 0)) {
    putNote(notes, up.routeNote, "server route: " + e.msg);  // a later failure replaces it
    log.dropRoute(first);
  } else {
    undo.serverRoute.emplace(phys->luid, serverPrefix);
  }
  faultPoint("route");

  for (auto& a : spec.Allowed) {
    auto p = parsePrefix(a);
    if (!p) continue;
    // Two halves outrank the physical default route without replacing it.
    if (p->bits == 0) {
      ipPrefix lo{unspecifiedOf(p->addr.v6), 1}, hi = lo;
      hi.addr.b[0] = 0x80;
      net.addRoute(*adapter, lo, unspecifiedOf(p->addr.v6), 0);
      net.addRoute(*adapter, hi, unspecifiedOf(p->addr.v6), 0);
    } else {
      net.addRoute(*adapter, *p, unspecifiedOf(p->addr.v6), 0);
    }
  }

  // Every tunnel starts with a keepalive; the monitor lowers it after the first handshake.
  dev.set("public_key=" + *peerHex + "\npersistent_keepalive_interval=25\n");

  const long long readyMs = msSince(clk, t0);
  notes.push_back(fmt("ready in %lld ms", readyMs));
  const int64_t since = unixNow(clk);

  const int keepalive = spec.Keepalive ? 25 : 0;
  bool seen = false, settled = false, tied = true, untied = false;
  bool woke = false;
  for (;;) {
    // An adapter that went (switched off, a driver update, a network reset)
    // carries nothing, though handshakes still complete over UDP: the tunnel
    // ends rather than show as protected while the firewall cuts the machine off.
    if (auto why = dev.lost(); !why.empty()) return fail(why + "; connect again");

    // The best default route moved (another network, a cable, a wake), or
    // came back after none: the tunnel follows it.
    auto table = net.routes4();
    if (auto best = table ? physicalDefault(net, *table, *adapter) : std::unexpected(table.error())) {
      if (*best != up.inUse || up.lost || woke)
        followUplink(net, dev, undo, up, notes, serverPrefix, *best, tied);
    } else if (best.error() == kNoUplink) {
      up.lost = true;
    }
    woke = false;

    // A network this computer joined since (a Wi-Fi, a cable, another
    // adapter coming up) must not lose its traffic to the tunnel either.
    if (table)
      if (auto view = reachOf(net, *table, {*adapter, stale}, *serverIP, up.lost ? ipAddr{} : up.inUse.nextHop))
        if (auto taken = joinedNetwork(spec, *serverIP, *view))
          return fail("the network this computer joined (" + taken->addr.text() + "/" + std::to_string(taken->bits) +
                      ") overlaps the tunnel’s routes; connect again");

    deviceState st;
    if (auto got = dev.get()) st = readState(*got);

    if (st.hs != 0 && !seen) {
      notes.push_back(fmt("first handshake after %lld ms", msSince(clk, t0)));
      seen = true;
    }
    if (st.hs != 0 && !settled) {
      if (keepalive != 25)
        dev.set(fmt("public_key=%s\npersistent_keepalive_interval=%d\n", peerHex->c_str(), keepalive));
      settled = true;
    }
    // No handshake through the pinned uplink: let the system route the packets instead.
    if (st.hs == 0 && tied && !untied && msSince(clk, t0) >= readyMs + 2000) {
      if (dev.canBind()) dev.bind4(0);
      notes.push_back("no handshake while tied to the normal adapter; untied");
      dev.set("public_key=" + *peerHex + "\npersistent_keepalive_interval=25\n");
      tied = false;
      untied = true;
    }

    auto pass = notes;
    if (up.lost) pass.push_back("no internet connection");
    if (st.hs != 0)
      pass.push_back(fmt("handshake %llds ago, received %lld bytes, sent %lld bytes", (long long)(unixNow(clk) - st.hs),
                         (long long)st.rx, (long long)st.tx));
    else
      pass.push_back(fmt("no handshake yet, received %lld bytes, sent %lld bytes", (long long)st.rx, (long long)st.tx));

    beat b;
    b.PID = sys::pid();
    b.Server = spec.Server;
    b.Since = since;
    b.Beat = unixNow(clk);
    b.Notes = join(pass, "; ");
    b.RX = st.rx;
    b.TX = st.tx;
    b.HS = st.hs;
    writeBeat(b, dir);

    if (dir.has(kStopName)) {
      dir.remove(kStopName);
      dir.remove(kBeatName);
      break;
    }

    auto pause = seen && msSince(clk, t0) >= 5000 ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(200);
    // The wall clock runs on while the system sleeps, the steady one may not.
    const int64_t slept = clk.wall();
    if (clk.waitFor(stop, pause, !seen)) {
      dir.remove(kBeatName);
      break;
    }
    // Seconds more than asked for: the system slept, and the network's state
    // (NAT mappings, routes) may be gone; check again and handshake anew.
    woke = nanoseconds(clk.wall() - slept) > pause + std::chrono::seconds(5);
  }
  return {};
}

}  // namespace heron
