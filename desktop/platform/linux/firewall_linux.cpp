#include "platform/linux/firewall_linux.h"

#include <unistd.h>

#include <string_view>
#include <vector>

#include "platform/linux/proc_linux.h"

namespace heron::fw {

namespace {

// The kernel takes far more, but a name outside these could break out of
// its quotes; ours is always "Tarn".
bool plainIfName(const std::string& n) {
  if (n.empty() || n.size() > 15) return false;
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.'))
      return false;
  return true;
}

std::string fam(const ipAddr& a) { return a.v6 ? "ip6" : "ip"; }

std::string set(const std::vector<std::string>& items) {
  std::string out = "{ ";
  for (size_t i = 0; i < items.size(); i++) out += (i ? ", " : "") + items[i];
  return out + " }";
}

// What "the local network" is on either side of the tunnel.
const std::vector<std::string> kLocal4 = {"10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16",
                                          "169.254.0.0/16", "224.0.0.0/4",   "255.255.255.255"};
const std::vector<std::string> kLocal6 = {"fe80::/10", "fc00::/7", "ff00::/8"};

// Router and neighbour discovery, which a receiver only takes with a hop
// limit of 255: it cannot carry anything beyond the link.
constexpr const char* kND =
    "icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect } "
    "ip6 hoplimit 255 accept";

std::string head() {
  // Adding first makes the delete succeed when there was no table.
  return std::string("table inet ") + kTable + "\ndelete table inet " + kTable + "\n";
}

}  // namespace

std::expected<std::string, std::string> ruleset(const firewallPlan& p, const std::string& ifName) {
  if (!plainIfName(ifName)) return std::unexpected(std::string("the adapter\u2019s name can\u2019t be used in a rule"));
  if (p.server.unspecified()) return std::unexpected(std::string("no server address"));
  if (p.port == 0) return std::unexpected(std::string("no server port"));
  if (p.listenPort == 0) return std::unexpected(std::string("the tunnel\u2019s own UDP port is unknown"));

  const std::string tun = "\"" + ifName + "\"";
  const std::string srv = p.server.text(), port = std::to_string(p.port), own = std::to_string(p.listenPort);
  std::vector<std::string> dns4, dns6;
  for (auto& d : p.dns)
    if (!d.unspecified()) (d.v6 ? dns6 : dns4).push_back(d.text());

  std::string out;
  out += "\t\toifname \"lo\" accept\n";
  // Name look-ups leave only through the tunnel, and only to its resolvers.
  if (!dns4.empty()) out += "\t\toifname " + tun + " meta l4proto { tcp, udp } th dport 53 ip daddr " + set(dns4) + " accept\n";
  if (!dns6.empty()) out += "\t\toifname " + tun + " meta l4proto { tcp, udp } th dport 53 ip6 daddr " + set(dns6) + " accept\n";
  out += "\t\tmeta l4proto { tcp, udp } th dport 53 drop\n";
  out += "\t\toifname " + tun + " accept\n";
  // The encrypted packets: only root's socket on the device's port sends them.
  out += "\t\t" + fam(p.server) + " daddr " + srv + " udp sport " + own + " udp dport " + port + " meta skuid 0 accept\n";
  // The latency probe connects as the user.
  out += "\t\t" + fam(p.server) + " daddr " + srv + " tcp dport 443 accept\n";
  out += "\t\tudp sport 68 udp dport 67 accept\n";
  out += std::string("\t\t") + kND + "\n";
  if (p.localNet) {
    out += "\t\tip daddr " + set(kLocal4) + " accept\n";
    out += "\t\tip6 daddr " + set(kLocal6) + " accept\n";
  }

  std::string in;
  in += "\t\tiifname \"lo\" accept\n";
  in += "\t\tct state established,related accept\n";
  in += "\t\tiifname " + tun + " accept\n";
  // The server may start a handshake after the flow's tracking has lapsed.
  in += "\t\t" + fam(p.server) + " saddr " + srv + " udp sport " + port + " udp dport " + own + " accept\n";
  in += "\t\tudp sport 67 udp dport 68 accept\n";
  in += std::string("\t\t") + kND + "\n";
  if (p.localNet) {
    in += "\t\tip saddr " + set(kLocal4) + " accept\n";
    in += "\t\tip6 saddr " + set(kLocal6) + " accept\n";
  }

  return head() + "table inet " + kTable + " {\n" +
         "\tchain output {\n\t\ttype filter hook output priority filter; policy drop;\n" + out + "\t}\n" +
         "\tchain input {\n\t\ttype filter hook input priority filter; policy drop;\n" + in + "\t}\n" + "}\n";
}

std::string removal() { return head(); }

Error apply(const std::string& script) {
  if (access(sys::nftPath, X_OK) != 0) return Error("nftables is not installed");
  // A clean environment: nothing of the caller's can steer the program.
  auto r = sys::runFed(sys::nftPath, {"-f", "-"}, script, {}, 5000);
  if (!r) return Error("nft: " + r.error());
  if (r->exitCode == 0) return {};
  if (r->exitCode < 0) return Error("nft did not finish within 5 s");
  // nft names the failing line first; the rest repeats the script.
  std::string_view why = r->err;
  if (auto nl = why.find('\n'); nl != std::string_view::npos) why = why.substr(0, nl);
  if (auto at = why.find(": Error: "); at != std::string_view::npos) why = why.substr(at + 2);
  if (why.empty()) why = "nft failed";
  return Error(std::string(why));
}

}  // namespace heron::fw
