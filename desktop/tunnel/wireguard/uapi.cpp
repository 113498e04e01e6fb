#include "tunnel/wireguard/uapi.h"

#include <algorithm>

#include "tunnel/wireguard/allowedips.h"

namespace heron::wg {

namespace {

ipcError invalid(std::string msg) { return ipcError{kErrInvalid, std::move(msg)}; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly 64 hex digits, either case.
bool parseKey(std::string_view s, uint8_t out[32]) {
  if (s.size() != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    int hi = hexDigit(s[2 * i]), lo = hexDigit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = uint8_t(hi << 4 | lo);
  }
  return true;
}

// Decimal digits only, like strconv.ParseUint(s, 10, bits).
std::optional<uint64_t> parseUint(std::string_view s, uint64_t max) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = uint64_t(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string keyHex(const uint8_t* k) {
  static const char* d = "0123456789abcdef";
  std::string s(64, '0');
  for (size_t i = 0; i < 32; ++i) {
    s[2 * i] = d[k[i] >> 4];
    s[2 * i + 1] = d[k[i] & 15];
  }
  return s;
}

std::string quoted(std::string_view v) {
  std::string s(v.substr(0, 80));
  for (auto& c : s)
    if (uint8_t(c) < 0x20 || uint8_t(c) >= 0x7f) c = '?';
  return "\"" + s + "\"";
}

}  // namespace

std::string endpoint::text() const {
  std::string a = addrText(ip);
  return (ip.v6 ? "[" + a + "]" : a) + ":" + std::to_string(port);
}

std::optional<endpoint> parseEndpoint(std::string_view s) {
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = s.substr(0, colon), port = s.substr(colon + 1);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  auto ip = parseIP(host);
  auto p = parseUint(port, 65535);
  if (!ip || !p || ip->v6 != bracketed) return std::nullopt;
  endpoint e{*ip, uint16_t(*p)};
  // An IPv4-mapped address is sent as the IPv4 address it carries.
  bool mapped = e.ip.v6 && e.ip.b[10] == 0xff && e.ip.b[11] == 0xff;
  for (int i = 0; mapped && i < 10; ++i) mapped = e.ip.b[i] == 0;
  if (mapped) {
    ipAddr v4;
    std::copy(e.ip.b.begin() + 12, e.ip.b.end(), v4.b.begin());
    e.ip = v4;
  }
  return e;
}

std::expected<setResult, ipcError> parseSet(std::string_view body, const deviceConf& cur) {
  setResult r;
  r.next = cur;
  auto& peers = r.next.peers;
  auto& ch = r.changes;
  ch.assign(peers.size(), peerChange{});
  std::vector<uint16_t> keepaliveBefore;
  for (auto& p : cur.peers) keepaliveBefore.push_back(p.keepalive);

  key ownPub{};
  bool haveOwn = !cur.priv.isZero();
  if (haveOwn) x25519Base(ownPub.data(), cur.priv.data());

  bool deviceSection = true;
  int at = -1;  // index of the peer being configured; -1 with dummy
  bool dummy = false, created = false;
  auto erase = [&](int i) {
    peers.erase(peers.begin() + i);
    ch.erase(ch.begin() + i);
  };

  while (!body.empty()) {
    size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // an empty line ends the operation
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::unexpected(ipcError{kErrProtocol, "failed to parse line " + quoted(line)});
    std::string_view k = line.substr(0, eq), v = line.substr(eq + 1);

    if (k == "public_key") {
      deviceSection = false;
      key pub;
      if (!parseKey(v, pub.data())) return std::unexpected(invalid("invalid public_key " + quoted(v)));
      // A peer with our own key is parsed and ignored.
      dummy = haveOwn && pub == ownPub;
      created = false;
      at = -1;
      if (dummy) continue;
      auto it = std::find_if(peers.begin(), peers.end(), [&](const peerConf& p) { return p.pub == pub; });
      if (it == peers.end()) {
        peerConf p;
        p.pub = pub;
        peers.push_back(p);
        ch.push_back(peerChange{true, std::nullopt, false});
        created = true;
        at = int(peers.size()) - 1;
      } else {
        at = int(it - peers.begin());
      }
      continue;
    }

    if (deviceSection) {
      if (k == "private_key") {
        secret32 sk;
        if (!parseKey(v, sk.data())) return std::unexpected(invalid("invalid private_key"));
        if (sk == r.next.priv) continue;
        r.next.priv = sk;
        haveOwn = !sk.isZero();
        ownPub = {};
        if (haveOwn) x25519Base(ownPub.data(), sk.data());
        // A peer with the device's own key cannot stay.
        for (int i = int(peers.size()) - 1; i >= 0; --i)
          if (haveOwn && peers[size_t(i)].pub == ownPub) erase(i);
      } else if (k == "listen_port") {
        auto p = parseUint(v, 65535);
        if (!p) return std::unexpected(invalid("invalid listen_port " + quoted(v)));
        r.next.port = uint16_t(*p);
      } else if (k == "fwmark") {
        auto m = parseUint(v, 0xffffffff);
        if (!m) return std::unexpected(invalid("invalid fwmark " + quoted(v)));
        r.next.fwmark = uint32_t(*m);
      } else if (k == "replace_peers") {
        if (v != "true") return std::unexpected(invalid("invalid replace_peers " + quoted(v)));
        peers.clear();
        ch.clear();
      } else {
        return std::unexpected(invalid("invalid device key " + quoted(k)));
      }
      continue;
    }

    if (k == "update_only") {
      if (v != "true") return std::unexpected(invalid("invalid update_only " + quoted(v)));
      // Only changes peers that exist already: one this line created goes.
      if (created && !dummy) {
        erase(at);
        dummy = true;
        at = -1;
      }
    } else if (k == "remove") {
      if (v != "true") return std::unexpected(invalid("invalid remove " + quoted(v)));
      if (!dummy) erase(at);
      dummy = true;
      at = -1;
    } else if (k == "preshared_key") {
      secret32 psk;
      if (!parseKey(v, psk.data())) return std::unexpected(invalid("invalid preshared_key"));
      if (!dummy) peers[size_t(at)].psk = psk;
    } else if (k == "endpoint") {
      auto e = parseEndpoint(v);
      if (!e) return std::unexpected(invalid("invalid endpoint " + quoted(v)));
      if (!dummy) ch[size_t(at)].ep = *e;
    } else if (k == "persistent_keepalive_interval") {
      auto s = parseUint(v, 65535);
      if (!s) return std::unexpected(invalid("invalid persistent_keepalive_interval " + quoted(v)));
      if (!dummy) peers[size_t(at)].keepalive = uint16_t(*s);
    } else if (k == "replace_allowed_ips") {
      if (v != "true") return std::unexpected(invalid("invalid replace_allowed_ips " + quoted(v)));
      if (!dummy) peers[size_t(at)].allowed.clear();
    } else if (k == "allowed_ip") {
      auto p = parsePrefix(v);
      if (!p) return std::unexpected(invalid("invalid allowed_ip " + quoted(v)));
      if (dummy) continue;
      ipPrefix m = masked(*p);
      auto same = [&](const ipPrefix& q) { return q.bits == m.bits && q.addr.v6 == m.addr.v6 && q.addr.b == m.addr.b; };
      // A prefix has one owner: the peer that named it last.
      for (size_t i = 0; i < peers.size(); ++i) {
        if (int(i) == at) continue;
        auto& a = peers[i].allowed;
        a.erase(std::remove_if(a.begin(), a.end(), same), a.end());
      }
      auto& mine = peers[size_t(at)].allowed;
      if (std::none_of(mine.begin(), mine.end(), same)) mine.push_back(m);
    } else if (k == "protocol_version") {
      if (v != "1") return std::unexpected(invalid("invalid protocol_version " + quoted(v)));
    } else {
      return std::unexpected(invalid("invalid peer key " + quoted(k)));
    }
  }

  // Keepalive "just turned on" is judged against the device before this set.
  for (size_t i = 0; i < peers.size(); ++i) {
    uint16_t before = 0;
    if (!ch[i].fresh)
      for (size_t j = 0; j < cur.peers.size(); ++j)
        if (cur.peers[j].pub == peers[i].pub) before = keepaliveBefore[j];
    ch[i].keepaliveOn = before == 0 && peers[i].keepalive != 0;
  }
  r.keyChanged = !(r.next.priv == cur.priv);
  r.portChanged = r.next.port != cur.port;
  r.fwmarkChanged = r.next.fwmark != cur.fwmark;
  return r;
}

std::string printGet(const deviceConf& c, uint16_t listenPort, const std::vector<peerRuntime>& rt) {
  std::string out;
  auto line = [&](std::string_view k, const std::string& v) {
    out.append(k);
    out += '=';
    out += v;
    out += '\n';
  };
  if (!c.priv.isZero()) line("private_key", keyHex(c.priv.data()));
  if (listenPort) line("listen_port", std::to_string(listenPort));
  if (c.fwmark) line("fwmark", std::to_string(c.fwmark));
  for (size_t i = 0; i < c.peers.size(); ++i) {
    auto& p = c.peers[i];
    peerRuntime r = i < rt.size() ? rt[i] : peerRuntime{};
    line("public_key", keyHex(p.pub.data()));
    line("preshared_key", keyHex(p.psk.data()));
    line("protocol_version", "1");
    if (r.ep) line("endpoint", r.ep->text());
    line("last_handshake_time_sec", std::to_string(r.handshakeSec));
    line("last_handshake_time_nsec", std::to_string(r.handshakeNsec));
    line("tx_bytes", std::to_string(r.tx));
    line("rx_bytes", std::to_string(r.rx));
    line("persistent_keepalive_interval", std::to_string(p.keepalive));
    for (auto& a : p.allowed) line("allowed_ip", prefixText(a));
  }
  return out;
}

}  // namespace heron::wg
