#include "platform/linux/firewall_linux.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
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

// A user id as the kernel keeps it: plain decimal, below the (uid_t)-1
// that stands for none.
std::optional<uint32_t> plainUid(const std::string& t) {
  if (t.empty() || t.size() > 10 || (t.size() > 1 && t[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v >= 0xffffffffu) return std::nullopt;
  return uint32_t(v);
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
  // Adding first makes the delete succeed when there was none.
  return std::string("table inet ") + kTable + "\ndelete table inet " + kTable + "\n";
}

}  // namespace

std::expected<std::string, std::string> ruleset(const firewallPlan& p, const std::string& ifName) {
  if (!plainIfName(ifName)) return std::unexpected(std::string("the adapter\u2019s name can\u2019t be used in a rule"));
  if (p.server.unspecified()) return std::unexpected(std::string("no server address"));
  if (p.port == 0) return std::unexpected(std::string("no server port"));
  if (p.listenPort == 0) return std::unexpected(std::string("the tunnel\u2019s own UDP port is unknown"));
  std::optional<uint32_t> prober;
  if (!p.account.empty() && !(prober = plainUid(p.account)))
    return std::unexpected(std::string("the allowed account can\u2019t be used in a rule"));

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
  // The latency probe connects as the allowed account. Nothing here tells
  // programs apart, so the account's other programs get through too, and
  // no other account's.
  if (prober)
    out += "\t\t" + fam(p.server) + " daddr " + srv + " tcp dport 443 meta skuid " + std::to_string(*prober) + " accept\n";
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

namespace {

nlmsghdr* put(mnl_nlmsg_batch* b, uint16_t type, uint16_t flags, uint32_t seq, uint8_t family, uint16_t resId) {
  nlmsghdr* n = mnl_nlmsg_put_header(mnl_nlmsg_batch_current(b));
  n->nlmsg_type = type;
  n->nlmsg_flags = NLM_F_REQUEST | flags;
  n->nlmsg_seq = seq;
  auto* g = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(n, sizeof(nfgenmsg)));
  g->nfgen_family = family;
  g->version = NFNETLINK_V0;
  g->res_id = htons(resId);
  return n;
}

}  // namespace

Error remove() {
  struct closer {
    void operator()(mnl_socket* s) const { mnl_socket_close(s); }
  };
  std::unique_ptr<mnl_socket, closer> nl(mnl_socket_open(NETLINK_NETFILTER));
  if (!nl || mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0)
    return Error(std::string("nftables: ") + std::strerror(errno));
  // The kernel answers at once; the bound only guards against a lost reply.
  timeval tv{2, 0};
  setsockopt(mnl_socket_get_fd(nl.get()), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // One batch holding the one delete, as nft sends it.
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  mnl_nlmsg_batch* b = mnl_nlmsg_batch_start(buf.data(), buf.size());
  uint32_t seq = uint32_t(time(nullptr));
  put(b, NFNL_MSG_BATCH_BEGIN, 0, seq, AF_UNSPEC, NFNL_SUBSYS_NFTABLES);
  mnl_nlmsg_batch_next(b);
  const uint32_t delSeq = seq + 1;
  nlmsghdr* del = put(b, (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_DELTABLE, NLM_F_ACK, delSeq, NFPROTO_INET, 0);
  mnl_attr_put_strz(del, NFTA_TABLE_NAME, kTable);
  mnl_nlmsg_batch_next(b);
  put(b, NFNL_MSG_BATCH_END, 0, seq + 2, AF_UNSPEC, NFNL_SUBSYS_NFTABLES);
  mnl_nlmsg_batch_next(b);
  ssize_t sent = mnl_socket_sendto(nl.get(), mnl_nlmsg_batch_head(b), mnl_nlmsg_batch_size(b));
  mnl_nlmsg_batch_stop(b);
  if (sent < 0) return Error(std::string("nftables: ") + std::strerror(errno));

  const unsigned portid = mnl_socket_get_portid(nl.get());
  std::vector<char> in(MNL_SOCKET_BUFFER_SIZE);
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl.get(), in.data(), in.size());
    if (n < 0) return Error(std::string("nftables: ") + std::strerror(errno));
    int rc = mnl_cb_run(in.data(), size_t(n), delSeq, portid, nullptr, nullptr);
    if (rc == MNL_CB_ERROR) {
      if (errno == ENOENT) return {};  // there was none
      return Error(std::string("nftables: ") + std::strerror(errno));
    }
    if (rc == MNL_CB_STOP) return {};
  }
}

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
