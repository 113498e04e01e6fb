#pragma once
// A small rtnetlink client over libmnl: one socket per call, so every call
// acts in the network namespace of the calling thread.
#include <libmnl/libmnl.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace heron::rtnl {

// Calls f for each attribute after the message's fixed header of size offset.
template <class F>
void eachAttr(const nlmsghdr* m, size_t offset, F f) {
  auto* a = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(m, offset));
  auto* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(m));
  while (mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char*>(a)))) {
    f(a);
    a = mnl_attr_next(a);
  }
}

// Sends one request and waits for its acknowledgement.
Error request(nlmsghdr* nlh);
// Sends a dump request and calls each for every message of the reply.
Error dump(nlmsghdr* nlh, const std::function<void(const nlmsghdr*)>& each);

struct link {
  uint32_t index = 0;
  unsigned flags = 0;
  uint32_t mtu = 0;
  std::string name;
};
// The link with this index, nullopt when there is none.
std::expected<std::optional<link>, std::string> getLink(uint32_t index);
// Every link of this namespace.
std::expected<std::vector<link>, std::string> links();
Error setLinkMtu(uint32_t index, uint32_t mtu);
Error setLinkUp(uint32_t index);
Error deleteLink(uint32_t index);

}  // namespace heron::rtnl
