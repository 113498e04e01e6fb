// The tunnel's network seam on Linux: our WireGuard device in this process
// on a TUN device (or, as a development choice, the system's wireguard-go
// spoken to over its configuration socket), routes, addresses and links
// through rtnetlink, DNS through the namespace's resolv.conf, the firewall
// through nftables.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/close_range.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/devsettings.h"
#include "platform/linux/firewall_linux.h"
#include "platform/linux/proc_linux.h"
#include "platform/linux/rtnl_linux.h"
#include "platform/linux/wgio_linux.h"
#include "platform/tunnelnet.h"
#include "tunnel/wireguard/device.h"

namespace heron {

namespace {

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

constexpr const char* kAdapter = "Tarn";

// Polls until ok() or the bound passes; gives the last ok().
template <class F>
bool waitFor(F ok, std::chrono::milliseconds bound) {
  auto end = clk::now() + bound;
  for (;;) {
    if (ok()) return true;
    if (clk::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool linkExists(uint32_t index) {
  auto l = rtnl::getLink(index);
  return l && l->has_value();
}

void putAddr(nlmsghdr* nlh, uint16_t type, const ipAddr& a) {
  mnl_attr_put(nlh, type, a.v6 ? 16 : 4, a.b.data());
}

ipAddr addrFrom(const nlattr* a, bool v6) {
  ipAddr r;
  r.v6 = v6;
  size_t n = v6 ? 16 : 4;
  if (mnl_attr_get_payload_len(a) >= n) std::memcpy(r.b.data(), mnl_attr_get_payload(a), n);
  return r;
}

// The adapter and what must be undone with it, whichever device runs on it.
struct adapterBase {
  uint32_t index = 0;
  std::optional<std::string> dnsWas;  // resolv.conf before setDNS, put back on close

  virtual ~adapterBase() = default;
  // Ends the device and the adapter; returns once the link is gone.
  virtual void stop() = 0;
  void restoreDNS();

 protected:
  // The TUN device goes when its last descriptor closes; wait for that so
  // the next adapter of the same name can be made at once.
  void linkGone() {
    if (index) waitFor([&] { return !linkExists(index); }, 3s);
    restoreDNS();
    index = 0;
  }
};

// Our device on a TUN device of this process.
struct adapterOwn final : adapterBase {
  std::mutex mu;
  std::unique_ptr<wg::packetIO> io;  // until the device takes it over
  std::unique_ptr<wg::device> dev;

  ~adapterOwn() override { stop(); }

  void stop() override {
    std::lock_guard l(mu);
    // The device joins its threads and frees its I/O; the object stays, so
    // a late call gets "closed" rather than a dangling device.
    if (dev) dev->close();
    io.reset();
    linkGone();
  }
};

// The wireguard-go process behind the adapter.
struct adapterProc final : adapterBase {
  pid_t pid = -1;
  std::string sockPath;
  std::thread logReader;
  std::mutex mu;
  std::string lastError;  // the device's last error line, for failures
  std::string ended;      // how the process ended, once reaped
  bool stopping = false;  // by stop(), not by itself

  ~adapterProc() override { stop(); }

  bool running() {
    if (pid <= 0) return false;
    int st;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      pid = -1;
      ended = WIFSIGNALED(st) ? "killed by signal " + std::to_string(WTERMSIG(st))
                              : "exit code " + std::to_string(WEXITSTATUS(st));
      return false;
    }
    return true;
  }

  // Why wireguard-go went of its own accord (its adapter deleted, a crash,
  // killed); empty while it runs or once stopped.
  std::string lost() {
    if (stopping || running() || ended.empty()) return {};
    std::lock_guard l(mu);
    return "wireguard-go ended (" + ended + ")" + (lastError.empty() ? "" : ": " + lastError);
  }

  void stop() override {
    stopping = true;
    if (pid > 0) {
      kill(pid, SIGTERM);
      if (!waitFor([&] { return !running(); }, 3s)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
      }
    }
    if (logReader.joinable()) logReader.join();
    linkGone();
  }
};

// Forwards the device's error lines to stderr with our prefix; its other
// output (banners, notices) is dropped. The body of a thread: nothing may
// leave it, or the whole service would end.
void readLog(int fd, adapterProc* p) {
  FILE* f = fdopen(fd, "r");
  if (!f) {
    ::close(fd);
    return;
  }
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&line, &cap, f)) > 0) {
    try {
      std::string s(line, static_cast<size_t>(n));
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      if (s.rfind("ERROR:", 0) != 0) continue;
      std::fprintf(stderr, "heron: %s\n", s.c_str());
      std::lock_guard lk(p->mu);
      p->lastError = std::move(s);
    } catch (...) {
      // The line is lost; the pipe is still read to its end.
    }
  }
  std::free(line);
  std::fclose(f);
}

// Whether /etc/resolv.conf here is a named namespace's own file: what
// `ip netns exec NAME` sets up, /etc/netns/NAME/resolv.conf bound over it,
// with this process in the namespace /run/netns/NAME. Anything else may be
// the machine's own file.
bool inTestNamespace() {
  struct stat self{}, init{}, named{};
  if (stat("/proc/self/ns/net", &self) != 0) return false;
  if (stat("/proc/1/ns/net", &init) == 0 && self.st_dev == init.st_dev && self.st_ino == init.st_ino) return false;
  std::ifstream mi("/proc/self/mountinfo");
  std::string line, name;
  while (std::getline(mi, line)) {
    std::istringstream in(line);
    std::string id, parent, devno, root, point;
    in >> id >> parent >> devno >> root >> point;
    if (point != "/etc/resolv.conf") continue;
    const std::string head = "/etc/netns/", tail = "/resolv.conf";
    name.clear();
    if (root.size() > head.size() + tail.size() && root.starts_with(head) && root.ends_with(tail))
      name = root.substr(head.size(), root.size() - head.size() - tail.size());
    if (name.find('/') != std::string::npos) name.clear();
  }
  if (name.empty()) return false;
  if (stat(("/run/netns/" + name).c_str(), &named) != 0) return false;
  return named.st_dev == self.st_dev && named.st_ino == self.st_ino;
}

// Rewrites the file in place: it is a bind mount, and a rename would land on
// the file system underneath, which is the machine's own.
Error writeInPlace(const char* path, const std::string& data) {
  int fd = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return Error(errnoText(path));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e(errnoText(path));
      ::close(fd);
      return e;
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return {};
}

constexpr const char* kResolv = "/etc/resolv.conf";

std::string resolvText(const std::vector<ipAddr>& servers) {
  std::string text = "# set by HeronVPN for the Tarn tunnel\n";
  for (auto& s : servers) text += "nameserver " + s.text() + "\n";
  return text;
}

// The whole file, if it is one of at most 64 KiB.
std::optional<std::string> readResolv() {
  std::ifstream in(kResolv, std::ios::binary);
  if (!in) return std::nullopt;
  // An empty file is a text too.
  std::string was((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || was.size() > 64 * 1024) return std::nullopt;
  return was;
}

void adapterBase::restoreDNS() {
  if (!dnsWas) return;
  if (inTestNamespace()) writeInPlace("/etc/resolv.conf", *dnsWas);
  dnsWas.reset();
}

// One exchange on the configuration socket: sends req and reads the reply
// up to its closing empty line.
std::expected<std::string, std::string> uapi(const std::string& path, const std::string& req) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errnoText("device socket"));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) {
    ::close(fd);
    return std::unexpected(std::string("device socket: path too long"));
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    auto e = errnoText("device socket");
    ::close(fd);
    return std::unexpected(e);
  }
  size_t off = 0;
  while (off < req.size()) {
    ssize_t n = send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = errnoText("device socket");
      ::close(fd);
      return std::unexpected(e);
    }
    off += static_cast<size_t>(n);
  }
  std::string reply;
  char buf[4096];
  for (;;) {
    if (reply.size() >= 2 && reply.compare(reply.size() - 2, 2, "\n\n") == 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto e = errnoText("device socket");
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) {
      ::close(fd);
      return std::unexpected(std::string("device socket: closed without an answer"));
    }
    reply.append(buf, static_cast<size_t>(n));
    if (reply.size() > (16u << 20)) {
      ::close(fd);
      return std::unexpected(std::string("device socket: answer too long"));
    }
  }
  ::close(fd);
  return reply;
}

// Splits off the reply's errno line; gives the error "errno N" when N is not 0.
std::expected<std::string, std::string> uapiResult(const std::string& reply) {
  std::string body;
  long err = -1;
  bool seen = false;
  std::istringstream in(reply);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line.rfind("errno=", 0) == 0) {
      err = std::strtol(line.c_str() + 6, nullptr, 10);
      seen = true;
      continue;
    }
    body += line;
    body += '\n';
  }
  if (!seen) return std::unexpected(std::string("device: answer without a result"));
  if (err != 0) return std::unexpected("errno " + std::to_string(err));
  return body;
}

// Our device, with the adapter's undo (DNS) on close.
class ownDevice final : public wgDevice {
 public:
  explicit ownDevice(std::shared_ptr<adapterOwn> a) : a_(std::move(a)) {}
  ~ownDevice() override { close(); }

  Error set(const std::string& text) override { return a_->dev->set(text); }
  std::expected<std::string, std::string> get() override { return a_->dev->get(); }
  Error up() override { return a_->dev->up(); }
  bool canBind() const override { return a_->dev->canBind(); }
  Error bind4(uint32_t ifIndex) override { return a_->dev->bind4(ifIndex); }
  void roam() override { a_->dev->roam(); }
  void close() override { a_->stop(); }
  std::string lost() const override { return a_->dev->lost(); }
  void onHandshake(std::function<void()> fn) override { a_->dev->onHandshake(std::move(fn)); }

 private:
  std::shared_ptr<adapterOwn> a_;
};

// wireguard-go, spoken to over its configuration socket.
class procDevice final : public wgDevice {
 public:
  explicit procDevice(std::shared_ptr<adapterProc> p) : proc_(std::move(p)) {}
  ~procDevice() override { close(); }

  Error set(const std::string& text) override {
    std::string body = text;
    if (!body.empty() && body.back() != '\n') body += '\n';
    // An empty line ends an operation: one inside the text would start
    // another operation with the rest.
    if (body.find("\n\n") != std::string::npos || (!body.empty() && body[0] == '\n'))
      return Error("errno -22");
    auto r = uapi(proc_->sockPath, "set=1\n" + body + "\n");
    if (!r) return Error(r.error());
    auto res = uapiResult(*r);
    if (!res) return Error(res.error());
    return {};
  }

  std::expected<std::string, std::string> get() override {
    auto r = uapi(proc_->sockPath, "get=1\n\n");
    if (!r) return std::unexpected(r.error());
    return uapiResult(*r);
  }

  Error up() override {
    if (!proc_->index) return Error("the device is closed");
    return rtnl::setLinkUp(proc_->index);
  }

  // wireguard-go offers no way to pin its socket to an interface.
  bool canBind() const override { return false; }
  Error bind4(uint32_t) override { return Error("not supported"); }

  // wireguard-go keeps the source address it last sent from for as long as
  // that address exists; a re-stated endpoint drops it. It has no way to be
  // told to handshake, so a keepalive turned on afresh carries the news.
  void roam() override {
    auto got = get();
    if (!got) return;
    struct peerLine {
      std::string pub, ep, keepalive;
    };
    std::vector<peerLine> peers;
    std::istringstream in(*got);
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string k = line.substr(0, eq), v = line.substr(eq + 1);
      if (k == "public_key") peers.push_back({v, "", "0"});
      else if (peers.empty()) continue;
      else if (k == "endpoint") peers.back().ep = v;
      else if (k == "persistent_keepalive_interval") peers.back().keepalive = v;
    }
    for (auto& p : peers) {
      if (p.ep.empty()) continue;
      if (set("public_key=" + p.pub + "\nendpoint=" + p.ep +
              "\npersistent_keepalive_interval=0\npersistent_keepalive_interval=25\n"))
        continue;
      if (p.keepalive != "25") set("public_key=" + p.pub + "\npersistent_keepalive_interval=" + p.keepalive + "\n");
    }
  }

  void close() override { proc_->stop(); }
  std::string lost() const override { return proc_->lost(); }

 private:
  std::shared_ptr<adapterProc> proc_;
};

class linuxNet : public tunnelNet {
 public:
  ~linuxNet() override {
    if (pending_) pending_->stop();
  }

  std::expected<std::vector<routeRow>, std::string> routes4() override { return routes(false); }
  std::expected<std::vector<routeRow>, std::string> routes6() override { return routes(true); }

  std::expected<std::vector<routeRow>, std::string> routes(bool v6) {
    const int family = v6 ? AF_INET6 : AF_INET;
    const size_t len = v6 ? 16 : 4;
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = RTM_GETROUTE;
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = uint8_t(family);
    std::vector<routeRow> rows;
    Error e = rtnl::dump(nlh, [&](const nlmsghdr* m) {
      if (m->nlmsg_type != RTM_NEWROUTE) return;
      auto* r = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
      if (r->rtm_family != family || r->rtm_type != RTN_UNICAST) return;
      uint32_t table = r->rtm_table;
      routeRow row;
      row.prefixLen = r->rtm_dst_len;
      row.nextHop.v6 = row.dest.v6 = v6;
      uint32_t oif = 0;
      const nlattr* multipath = nullptr;
      rtnl::eachAttr(m, sizeof(rtmsg), [&](const nlattr* a) {
        switch (mnl_attr_get_type(a)) {
          case RTA_TABLE: table = mnl_attr_get_u32(a); break;
          case RTA_OIF: oif = mnl_attr_get_u32(a); break;
          case RTA_DST: row.dest = addrFrom(a, v6); break;
          case RTA_GATEWAY: row.nextHop = addrFrom(a, v6); break;
          case RTA_PRIORITY: row.metric = mnl_attr_get_u32(a); break;
          case RTA_MULTIPATH: multipath = a; break;
        }
      });
      if (table != RT_TABLE_MAIN) return;
      if (oif) {
        row.luid = oif;
        rows.push_back(row);
        return;
      }
      if (!multipath) return;
      // One row per path of a multipath route.
      auto* nh = static_cast<const rtnexthop*>(mnl_attr_get_payload(multipath));
      int left = static_cast<int>(mnl_attr_get_payload_len(multipath));
      while (left >= static_cast<int>(sizeof(rtnexthop)) && nh->rtnh_len >= sizeof(rtnexthop) &&
             nh->rtnh_len <= left) {
        routeRow p = row;
        p.luid = static_cast<uint32_t>(nh->rtnh_ifindex);
        p.nextHop = ipAddr{};
        p.nextHop.v6 = v6;
        int alen = nh->rtnh_len - static_cast<int>(RTNH_LENGTH(0));
        auto* at = reinterpret_cast<const rtattr*>(RTNH_DATA(nh));
        while (RTA_OK(at, alen)) {
          if (at->rta_type == RTA_GATEWAY && RTA_PAYLOAD(at) >= len) std::memcpy(p.nextHop.b.data(), RTA_DATA(at), len);
          at = RTA_NEXT(at, alen);
        }
        rows.push_back(p);
        left -= RTNH_ALIGN(nh->rtnh_len);
        nh = RTNH_NEXT(nh);
      }
    });
    if (e) return std::unexpected("routing table: " + e.msg);
    return rows;
  }

  std::expected<ifSettings, std::string> getIf(uint64_t luid, bool) override {
    auto l = lookup(luid);
    if (!l) return std::unexpected(l.error());
    ifSettings s;
    // A TUN device reports its carrier through IFF_RUNNING as well.
    s.connected = (l->flags & IFF_UP) && (l->flags & IFF_RUNNING);
    // Linux keeps no metric per interface; routes carry their own.
    s.autoMetric = false;
    s.metric = 0;
    s.nlMtu = l->mtu;
    return s;
  }

  Error setIf(uint64_t luid, bool v6, const ifSettings& s) override {
    auto l = lookup(luid);
    if (!l) return Error(l.error());
    // The metric has no Linux counterpart and is left alone; the MTU is the
    // link's, set from the IPv4 settings only.
    if (!v6 && s.nlMtu != 0 && s.nlMtu != l->mtu) return rtnl::setLinkMtu(l->index, s.nlMtu);
    return {};
  }

  std::expected<uint32_t, std::string> ifIndex(uint64_t luid) override {
    auto l = lookup(luid);
    if (!l) return std::unexpected(l.error());
    return l->index;
  }

  std::string ifName(uint64_t luid) override {
    auto l = lookup(luid);
    return l ? l->name : std::string();
  }

  std::optional<uint64_t> staleAdapter() override {
    unsigned i = if_nametoindex(kAdapter);
    if (i == 0) return std::nullopt;
    return i;
  }

  std::expected<uint64_t, std::string> createAdapter(int mtu) override {
    if (pending_) pending_->stop();
    pending_.reset();
    const bool external = dev::wireguardGo();
    // The root service runs only the system's copy, never one from the search path.
    if (external && access(sys::wireguardGoPath, X_OK) != 0)
      return std::unexpected(std::string("wireguard-go is not installed"));
    // A device left by an earlier run goes first, as Wintun replaces an
    // adapter of the same GUID; a wireguard-go behind it ends with it.
    if (auto stale = staleAdapter()) {
      rtnl::deleteLink(static_cast<uint32_t>(*stale));
      uint32_t idx = static_cast<uint32_t>(*stale);
      waitFor([&] { return !linkExists(idx); }, 3s);
    }
    auto made = external ? startWireguardGo() : openTun();
    if (!made) return std::unexpected(made.error());
    auto a = *made;
    if (mtu > 0) {
      if (auto e = rtnl::setLinkMtu(a->index, static_cast<uint32_t>(mtu))) {
        a->stop();
        return std::unexpected("MTU: " + e.msg);
      }
    }
    pending_ = a;
    return a->index;
  }

  std::expected<std::unique_ptr<wgDevice>, std::string> createDevice(uint64_t adapter) override {
    if (!pending_ || pending_->index != adapter) return std::unexpected(std::string("no such adapter"));
    std::unique_ptr<wgDevice> d;
    if (auto own = std::dynamic_pointer_cast<adapterOwn>(pending_)) {
      std::lock_guard l(own->mu);
      if (!own->io) return std::unexpected(std::string("no such adapter"));
      own->dev = std::make_unique<wg::device>(std::move(own->io), wg::systemClock());
      d = std::make_unique<ownDevice>(own);
    } else {
      d = std::make_unique<procDevice>(std::static_pointer_cast<adapterProc>(pending_));
    }
    adapter_ = pending_;
    pending_.reset();
    return d;
  }

 private:
  std::expected<std::shared_ptr<adapterBase>, std::string> openTun() {
    auto io = makeWgIO(kAdapter);
    if (!io) return std::unexpected(io.error());
    auto a = std::make_shared<adapterOwn>();
    a->index = if_nametoindex(kAdapter);
    a->io = std::move(*io);
    if (a->index == 0) {
      a->stop();
      return std::unexpected(std::string("the TUN device vanished as it was made"));
    }
    return a;
  }

  std::expected<std::shared_ptr<adapterBase>, std::string> startWireguardGo() {
    std::string exe = sys::wireguardGoPath;
    auto p = std::make_shared<adapterProc>();
    p->sockPath = std::string("/var/run/wireguard/") + kAdapter + ".sock";
    // A socket file with no listener is what a killed device leaves behind.
    if (access(p->sockPath.c_str(), F_OK) == 0 && !uapi(p->sockPath, "get=1\n\n")) ::unlink(p->sockPath.c_str());

    int logPipe[2];
    if (pipe2(logPipe, O_CLOEXEC) != 0) return std::unexpected(errnoText("wireguard-go"));
    // Everything the child needs is prepared before fork: between fork and
    // exec only async-signal-safe calls may run.
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "LOG_LEVEL=", 10) != 0 && std::strncmp(*e, "WG_", 3) != 0) envs.emplace_back(*e);
    envs.emplace_back("LOG_LEVEL=error");
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string a0 = exe, a1 = "-f", a2 = kAdapter;
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
      ::close(logPipe[0]);
      ::close(logPipe[1]);
      return std::unexpected(errnoText("wireguard-go"));
    }
    if (pid == 0) {
      // The device must not outlive the tunnel if this process dies.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      int null = ::open("/dev/null", O_RDONLY);
      if (null >= 0) dup2(null, 0);
      dup2(logPipe[1], 1);
      dup2(logPipe[1], 2);
      // The device gets its standard streams and nothing else of ours.
      close_range(3u, ~0u, CLOSE_RANGE_CLOEXEC);
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
    ::close(logPipe[1]);
    p->pid = pid;
    try {
      p->logReader = std::thread(readLog, logPipe[0], p.get());
    } catch (const std::system_error& e) {
      ::close(logPipe[0]);
      p->stop();
      return std::unexpected(std::string("wireguard-go: ") + e.what());
    }

    unsigned idx = 0;
    bool ok = waitFor(
        [&] {
          if (!p->running()) return true;
          idx = if_nametoindex(kAdapter);
          // The socket file exists from its bind, before the device listens:
          // only an answer says it is ready.
          return idx != 0 && access(p->sockPath.c_str(), F_OK) == 0 && uapi(p->sockPath, "get=1\n\n").has_value();
        },
        5s);
    if (!p->running()) {
      if (p->logReader.joinable()) p->logReader.join();
      std::lock_guard lk(p->mu);
      return std::unexpected("wireguard-go exited" + (p->lastError.empty() ? "" : ": " + p->lastError));
    }
    if (!ok) {
      p->stop();
      return std::unexpected(std::string("wireguard-go did not make the device within 5 s"));
    }
    p->index = idx;
    return p;
  }

 public:

  Error setAddresses(uint64_t luid, const std::vector<ipPrefix>& prefixes) override {
    auto l = lookup(luid);
    if (!l) return Error(l.error());
    uint32_t index = l->index;
    struct old {
      int family;
      int len;
      ipAddr local;
    };
    std::vector<old> olds;
    for (int family : {AF_INET, AF_INET6}) {
      std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
      nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
      nlh->nlmsg_type = RTM_GETADDR;
      auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
      ifa->ifa_family = static_cast<uint8_t>(family);
      Error e = rtnl::dump(nlh, [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWADDR) return;
        auto* a = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(m));
        if (a->ifa_index != index || a->ifa_family != family) return;
        // The link-local address belongs to the link, not to the tunnel.
        if (family == AF_INET6 && a->ifa_scope == RT_SCOPE_LINK) return;
        std::optional<ipAddr> local, address;
        rtnl::eachAttr(m, sizeof(ifaddrmsg), [&](const nlattr* at) {
          if (mnl_attr_get_type(at) == IFA_LOCAL) local = addrFrom(at, family == AF_INET6);
          if (mnl_attr_get_type(at) == IFA_ADDRESS) address = addrFrom(at, family == AF_INET6);
        });
        if (local || address) olds.push_back({family, a->ifa_prefixlen, local ? *local : *address});
      });
      if (e && family == AF_INET) return Error("addresses: " + e.msg);
    }
    for (auto& o : olds) {
      std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
      nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
      nlh->nlmsg_type = RTM_DELADDR;
      auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
      ifa->ifa_family = static_cast<uint8_t>(o.family);
      ifa->ifa_prefixlen = static_cast<uint8_t>(o.len);
      ifa->ifa_index = index;
      putAddr(nlh, IFA_LOCAL, o.local);
      rtnl::request(nlh);
    }
    for (auto& p : prefixes) {
      std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
      nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
      nlh->nlmsg_type = RTM_NEWADDR;
      nlh->nlmsg_flags = NLM_F_CREATE | NLM_F_REPLACE;
      auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
      ifa->ifa_family = p.addr.v6 ? AF_INET6 : AF_INET;
      ifa->ifa_prefixlen = static_cast<uint8_t>(p.bits);
      ifa->ifa_scope = RT_SCOPE_UNIVERSE;
      ifa->ifa_index = index;
      putAddr(nlh, IFA_LOCAL, p.addr);
      putAddr(nlh, IFA_ADDRESS, p.addr);
      if (p.addr.v6) mnl_attr_put_u32(nlh, IFA_FLAGS, IFA_F_NODAD);
      if (auto e = rtnl::request(nlh)) return Error(p.addr.text() + "/" + std::to_string(p.bits) + ": " + e.msg);
    }
    return {};
  }

  Error setDNS(uint64_t luid, const std::vector<ipAddr>& servers) override {
    // resolvconf keeps its state under /run, which every namespace shares, so
    // it would change the machine's DNS: only the namespace's file is used.
    if (!inTestNamespace()) return Error("not inside a test namespace, so the machine\u2019s DNS is left alone");
    const std::string text = resolvText(servers);
    auto* owner = adapter_ && adapter_->index == luid ? adapter_.get() : nullptr;
    if (owner && !owner->dnsWas) {
      // Without the old text to put back later, the file is left as it is.
      auto was = readResolv();
      if (!was) return Error("couldn\u2019t read /etc/resolv.conf to keep it");
      owner->dnsWas = std::move(*was);
    }
    return writeInPlace("/etc/resolv.conf", text);
  }

  // The file outlives the adapter: it is what a killed tunnel leaves changed.
  std::expected<std::vector<dnsKept>, std::string> dnsChanges(uint64_t, const std::vector<ipAddr>& servers) override {
    if (!inTestNamespace()) return std::vector<dnsKept>{};  // setDNS changes nothing
    auto was = readResolv();
    if (!was) return std::unexpected(std::string("couldn\u2019t read /etc/resolv.conf to keep it"));
    return std::vector<dnsKept>{{kResolv, std::move(*was), resolvText(servers)}};
  }

  void restoreDNS(const dnsKept& kept) override {
    if (kept.where != kResolv || !kept.before || !inTestNamespace()) return;
    // Someone who changed the file since has the last word.
    if (readResolv() == kept.ours) writeInPlace(kResolv, *kept.before);
  }

  Error addRoute(uint64_t luid, const ipPrefix& dst, const ipAddr& nextHop, uint32_t metric) override {
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    // Not exclusive: a route that differs from one already there only in its
    // next hop or interface goes in ahead of it, so a moved route is in
    // before the old one goes (as on Windows). An identical one is refused.
    routeMsg(buf, RTM_NEWROUTE, NLM_F_CREATE, luid, dst, nextHop, metric);
    if (auto e = rtnl::request(reinterpret_cast<nlmsghdr*>(buf.data()))) return e;
    return {};
  }

  void deleteRoute(uint64_t luid, const ipPrefix& dst, const ipAddr& nextHop, uint32_t metric) override {
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    routeMsg(buf, RTM_DELROUTE, 0, luid, dst, nextHop, metric);
    rtnl::request(reinterpret_cast<nlmsghdr*>(buf.data()));
  }

  std::expected<std::vector<ifAddr>, std::string> addresses() override {
    auto ls = rtnl::links();
    if (!ls) return std::unexpected("interfaces: " + ls.error());
    std::map<uint32_t, bool> up;
    for (auto& l : *ls) up[l.index] = (l.flags & IFF_UP) != 0;
    std::vector<ifAddr> out;
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = RTM_GETADDR;
    auto* req = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
    req->ifa_family = AF_UNSPEC;  // every family
    Error e = rtnl::dump(nlh, [&](const nlmsghdr* m) {
      if (m->nlmsg_type != RTM_NEWADDR || mnl_nlmsg_get_payload_len(m) < sizeof(ifaddrmsg)) return;
      auto* a = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(m));
      if (a->ifa_family != AF_INET && a->ifa_family != AF_INET6) return;
      const bool v6 = a->ifa_family == AF_INET6;
      const size_t len = v6 ? 16 : 4;
      std::optional<ipAddr> local, address;
      rtnl::eachAttr(m, sizeof(ifaddrmsg), [&](const nlattr* at) {
        if (mnl_attr_get_payload_len(at) < len) return;
        if (mnl_attr_get_type(at) == IFA_LOCAL) local = addrFrom(at, v6);
        if (mnl_attr_get_type(at) == IFA_ADDRESS) address = addrFrom(at, v6);
      });
      // A link that came between the two reads counts as up: guarded.
      auto it = up.find(a->ifa_index);
      const bool isUp = it == up.end() || it->second;
      const int bits = std::min<int>(a->ifa_prefixlen, v6 ? 128 : 32);
      if (local) out.push_back({a->ifa_index, {*local, bits}, isUp});
      // On a point-to-point link the address is the peer's, and its network the link's.
      if (address && (!local || *address != *local)) out.push_back({a->ifa_index, {*address, bits}, isUp});
    });
    if (e) return std::unexpected("addresses: " + e.msg);
    return out;
  }

  std::expected<std::vector<ipAddr>, std::string> resolve(const std::string& host) override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) return std::unexpected(std::string(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
    std::vector<ipAddr> out;
    for (auto* r = res; r; r = r->ai_next) {
      ipAddr a;
      if (r->ai_family == AF_INET) {
        std::memcpy(a.b.data(), &reinterpret_cast<sockaddr_in*>(r->ai_addr)->sin_addr, 4);
      } else if (r->ai_family == AF_INET6) {
        a.v6 = true;
        std::memcpy(a.b.data(), &reinterpret_cast<sockaddr_in6*>(r->ai_addr)->sin6_addr, 16);
      } else {
        continue;
      }
      out.push_back(a);
    }
    freeaddrinfo(res);
    return out;
  }

  Error raiseFirewall(const firewallPlan& plan) override {
    char name[IF_NAMESIZE] = {};
    if (plan.adapter == 0 || plan.adapter > 0xffffffffu || !if_indextoname(static_cast<uint32_t>(plan.adapter), name))
      return Error("the Tarn adapter is gone");
    auto script = fw::ruleset(plan, name);
    if (!script) return Error(script.error());
    return fw::apply(*script);
  }
  // Needs nothing of this process: the table is found by its name.
  void lowerFirewall() override { fw::remove(); }

 private:
  std::shared_ptr<adapterBase> pending_;  // made by createAdapter, not yet a device
  std::shared_ptr<adapterBase> adapter_;  // handed to the device

  std::expected<rtnl::link, std::string> lookup(uint64_t luid) {
    if (luid == 0 || luid > 0xffffffffu) return std::unexpected("no interface with index " + std::to_string(luid));
    auto l = rtnl::getLink(static_cast<uint32_t>(luid));
    if (!l) return std::unexpected(l.error());
    if (!*l) return std::unexpected("no interface with index " + std::to_string(luid));
    return **l;
  }

  static void routeMsg(std::vector<char>& buf, uint16_t type, uint16_t flags, uint64_t luid, const ipPrefix& dst,
                       const ipAddr& nextHop, uint32_t metric) {
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = flags;
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = dst.addr.v6 ? AF_INET6 : AF_INET;
    rtm->rtm_dst_len = static_cast<uint8_t>(dst.bits);
    rtm->rtm_table = RT_TABLE_MAIN;
    rtm->rtm_protocol = RTPROT_STATIC;
    rtm->rtm_type = RTN_UNICAST;
    bool gw = !nextHop.unspecified() && nextHop.v6 == dst.addr.v6;
    rtm->rtm_scope = gw ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    // The kernel wants the destination without host bits.
    ipAddr net = dst.addr;
    int n = dst.addr.v6 ? 16 : 4;
    for (int i = 0; i < n; i++) {
      int keep = std::clamp(dst.bits - i * 8, 0, 8);
      net.b[i] &= static_cast<uint8_t>(keep == 8 ? 0xff : (0xff00 >> keep) & 0xff);
    }
    if (dst.bits > 0) putAddr(nlh, RTA_DST, net);
    if (gw) putAddr(nlh, RTA_GATEWAY, nextHop);
    mnl_attr_put_u32(nlh, RTA_OIF, static_cast<uint32_t>(luid));
    mnl_attr_put_u32(nlh, RTA_PRIORITY, metric);
  }
};

}  // namespace

std::unique_ptr<tunnelNet> makeTunnelNet() { return std::make_unique<linuxNet>(); }

}  // namespace heron
