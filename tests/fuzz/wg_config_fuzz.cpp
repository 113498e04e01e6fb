// The configuration protocol's parser and the device's whole set/get path
// on arbitrary text: no crash, and an accepted set leaves a sane device.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tunnel/wireguard/allowedips.h"
#include "tunnel/wireguard/testnet.h"
#include "tunnel/wireguard/uapi.h"

using namespace heron::wg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  deviceConf base;
  base.priv.b.fill(0x41);
  peerConf p;
  p.pub.fill(0x11);
  p.allowed.push_back(*heron::parsePrefix("10.0.0.0/8"));
  base.peers.push_back(p);
  auto r = parseSet(text, base);
  if (r) {
    // Every prefix is masked and has one owner.
    std::vector<std::string> seen;
    for (auto& pc : r->next.peers)
      for (auto& a : pc.allowed) {
        if (prefixText(masked(a)) != prefixText(a)) std::abort();
        auto t = prefixText(a);
        for (auto& s : seen)
          if (s == t) std::abort();
        seen.push_back(t);
      }
    if (r->changes.size() != r->next.peers.size()) std::abort();
    (void)printGet(r->next, 0, {});
  }
  // The same through a device, framed as the protocol's socket carries it.
  static test::manualClock clk;
  static test::memNet net;
  static test::node n(net, clk, "10.0.0.1", 1);
  (void)n.dev->ipc(std::string("set=1\n") + std::string(text) + "\n\n");
  (void)n.dev->ipc(text);
  auto g = n.dev->get();
  if (!g) std::abort();
  net.wire.clear();
  net.log.clear();
  return 0;
}
