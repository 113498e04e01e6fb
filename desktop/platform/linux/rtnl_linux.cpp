#include "platform/linux/rtnl_linux.h"

#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace heron::rtnl {

namespace {

struct sockCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
using sockPtr = std::unique_ptr<mnl_socket, sockCloser>;

std::expected<sockPtr, std::string> openSock() {
  sockPtr s(mnl_socket_open(NETLINK_ROUTE));
  if (!s) return std::unexpected(std::string("netlink: ") + std::strerror(errno));
  if (mnl_socket_bind(s.get(), 0, MNL_SOCKET_AUTOPID) < 0)
    return std::unexpected(std::string("netlink: ") + std::strerror(errno));
  // The kernel answers at once; the bound only guards against a lost reply.
  timeval tv{5, 0};
  setsockopt(mnl_socket_get_fd(s.get()), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

struct dumpCtx {
  const std::function<void(const nlmsghdr*)>* each;
};

int dumpCb(const nlmsghdr* nlh, void* data) {
  auto* ctx = static_cast<dumpCtx*>(data);
  if (ctx->each) (*ctx->each)(nlh);
  return MNL_CB_OK;
}

// Runs one exchange: sends nlh, reads until the acknowledgement or the end of
// the dump. Gives 0 or the errno of the failure.
int exchange(nlmsghdr* nlh, const std::function<void(const nlmsghdr*)>* each) {
  auto s = openSock();
  if (!s) return errno ? errno : EIO;
  static std::atomic<unsigned> seqBase{static_cast<unsigned>(time(nullptr))};
  nlh->nlmsg_seq = ++seqBase;
  unsigned portid = mnl_socket_get_portid(s->get());
  if (mnl_socket_sendto(s->get(), nlh, nlh->nlmsg_len) < 0) return errno;
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE * 2);
  dumpCtx ctx{each};
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(s->get(), buf.data(), buf.size());
    if (n < 0) return errno;
    int rc = mnl_cb_run(buf.data(), n, nlh->nlmsg_seq, portid, dumpCb, &ctx);
    if (rc == MNL_CB_ERROR) return errno ? errno : EIO;
    if (rc == MNL_CB_STOP) return 0;
  }
}

Error errText(int err) {
  if (err == 0) return {};
  return Error(std::strerror(err));
}

}  // namespace

Error request(nlmsghdr* nlh) {
  nlh->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  return errText(exchange(nlh, nullptr));
}

Error dump(nlmsghdr* nlh, const std::function<void(const nlmsghdr*)>& each) {
  nlh->nlmsg_flags |= NLM_F_REQUEST | NLM_F_DUMP;
  return errText(exchange(nlh, &each));
}

namespace {

std::optional<link> linkOf(const nlmsghdr* m) {
  if (m->nlmsg_type != RTM_NEWLINK || mnl_nlmsg_get_payload_len(m) < sizeof(ifinfomsg)) return std::nullopt;
  auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(m));
  link l;
  l.index = static_cast<uint32_t>(ifi->ifi_index);
  l.flags = ifi->ifi_flags;
  rtnl::eachAttr(m, sizeof(ifinfomsg), [&](const nlattr* a) {
    switch (mnl_attr_get_type(a)) {
      case IFLA_MTU:
        if (mnl_attr_validate(a, MNL_TYPE_U32) >= 0) l.mtu = mnl_attr_get_u32(a);
        break;
      case IFLA_IFNAME:
        if (mnl_attr_validate(a, MNL_TYPE_NUL_STRING) >= 0) l.name = mnl_attr_get_str(a);
        break;
    }
  });
  return l;
}

}  // namespace

std::expected<std::vector<link>, std::string> links() {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_GETLINK;
  auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifm->ifi_family = AF_UNSPEC;
  std::vector<link> out;
  if (Error e = dump(nlh, [&](const nlmsghdr* m) {
        if (auto l = linkOf(m)) out.push_back(std::move(*l));
      }))
    return std::unexpected(e.msg);
  return out;
}

std::expected<std::optional<link>, std::string> getLink(uint32_t index) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_GETLINK;
  auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifm->ifi_family = AF_UNSPEC;
  ifm->ifi_index = static_cast<int>(index);
  std::optional<link> found;
  auto each = [&](const nlmsghdr* m) {
    if (auto l = linkOf(m)) found = l;
  };
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  std::function<void(const nlmsghdr*)> fn = each;
  int err = exchange(nlh, &fn);
  if (err == ENODEV) return std::optional<link>{};
  if (err != 0) return std::unexpected(std::string(std::strerror(err)));
  return found;
}

namespace {

// RTM_NEWLINK on an existing link with the given change.
Error changeLink(uint32_t index, unsigned flags, unsigned change, std::optional<uint32_t> mtu) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_NEWLINK;
  auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifm->ifi_family = AF_UNSPEC;
  ifm->ifi_index = static_cast<int>(index);
  ifm->ifi_flags = flags;
  ifm->ifi_change = change;
  if (mtu) mnl_attr_put_u32(nlh, IFLA_MTU, *mtu);
  return request(nlh);
}

}  // namespace

Error setLinkMtu(uint32_t index, uint32_t mtu) { return changeLink(index, 0, 0, mtu); }

Error setLinkUp(uint32_t index) { return changeLink(index, IFF_UP, IFF_UP, std::nullopt); }

Error deleteLink(uint32_t index) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_DELLINK;
  auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifm->ifi_family = AF_UNSPEC;
  ifm->ifi_index = static_cast<int>(index);
  return request(nlh);
}

}  // namespace heron::rtnl
