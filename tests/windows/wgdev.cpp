// Our WireGuard device on Windows, brought up as the tunnel's bring-up does
// it, for runs under Wine (which lacks the IP Helper writes the rest of the
// bring-up needs): the seam's createAdapter and createDevice with wintun.dll
// beside this program, the configuration text of the first set operation,
// up, the keepalive set operation, optionally the IPv4 socket bound to the
// default route's interface; then the monitor's get operation until told to
// stop, and close. Prints one line per step, "wgdev: ..."; the last is
// "wgdev: ok ..." or "wgdev: failed: ...".
//
//   heron_wgdev.exe --config FILE --control DIR [--bind] [--seconds N]
// FILE: lines private=B64, peer=B64, endpoint=IP:PORT, allowed=PREFIX (any
// number), mtu=N. DIR: the file "untie" there removes the binding (index 0),
// the file "stop" ends the run.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tunnelnet.h"
#include "tunnel/tunnel.h"

namespace {

namespace fs = std::filesystem;
using clk = std::chrono::steady_clock;

void say(const std::string& s) {
  std::printf("wgdev: %s\n", s.c_str());
  std::fflush(stdout);
}

int fail(const std::string& s) {
  say("failed: " + s);
  return 1;
}

long long msSince(clk::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t).count();
}

// The monitor's reading of the get operation.
struct counters {
  long long rx = 0, tx = 0, hs = 0;
};
counters parse(const std::string& text) {
  counters c;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq);
    long long v = std::strtoll(line.c_str() + eq + 1, nullptr, 10);
    if (k == "rx_bytes") c.rx = v;
    if (k == "tx_bytes") c.tx = v;
    if (k == "last_handshake_time_sec") c.hs = v;
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config, control;
  bool bind = false;
  int seconds = 120;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--config" && i + 1 < argc)
      config = argv[++i];
    else if (a == "--control" && i + 1 < argc)
      control = argv[++i];
    else if (a == "--seconds" && i + 1 < argc)
      seconds = std::atoi(argv[++i]);
    else if (a == "--bind")
      bind = true;
    else
      return fail("usage: heron_wgdev.exe --config FILE --control DIR [--bind] [--seconds N]");
  }
  if (config.empty() || control.empty()) return fail("--config and --control are needed");

  std::string priv, peer, endpoint;
  std::vector<std::string> allowed;
  int mtu = 1420;
  {
    std::ifstream in(config);
    if (!in) return fail("cannot read " + config);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string k = line.substr(0, eq), v = line.substr(eq + 1);
      if (k == "private") priv = v;
      if (k == "peer") peer = v;
      if (k == "endpoint") endpoint = v;
      if (k == "allowed") allowed.push_back(v);
      if (k == "mtu") mtu = std::atoi(v.c_str());
    }
  }
  auto privHex = heron::b64hex(priv), peerHex = heron::b64hex(peer);
  if (!privHex || !peerHex) return fail("the keys are damaged");

  auto t0 = clk::now();
  auto net = heron::makeTunnelNet();
  auto adapter = net->createAdapter(mtu);
  if (!adapter) return fail("couldn\u2019t create the Tarn adapter: " + adapter.error());
  auto dev = net->createDevice(*adapter);
  if (!dev) return fail("device: " + dev.error());
  std::string text = "private_key=" + *privHex + "\nreplace_peers=true\npublic_key=" + *peerHex +
                     "\nendpoint=" + endpoint + "\nreplace_allowed_ips=true\n";
  for (auto& a : allowed) text += "allowed_ip=" + a + "\n";
  if (auto e = (*dev)->set(text)) return fail("tunnel settings: " + e.msg);
  if (auto e = (*dev)->up()) return fail(e.msg);
  if (bind) {
    // The bring-up binds to the physical default route's interface.
    auto rows = net->routes4();
    if (!rows) return fail("routes: " + rows.error());
    uint64_t luid = 0;
    for (auto& r : *rows)
      if (r.prefixLen == 0 && r.luid != *adapter) {
        luid = r.luid;
        break;
      }
    if (!luid) return fail("no default route");
    auto idx = net->ifIndex(luid);
    if (!idx) return fail("interface index: " + idx.error());
    if (!(*dev)->canBind()) return fail("the device cannot bind");
    if (auto e = (*dev)->bind4(*idx)) return fail("bind: " + e.msg);
    say("bound to interface " + std::to_string(*idx));
  }
  (*dev)->set("public_key=" + *peerHex + "\npersistent_keepalive_interval=25\n");
  say("ready in " + std::to_string(msSince(t0)) + " ms");

  fs::path dir(control);
  bool seen = false, untied = false;
  counters c;
  auto end = clk::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (auto got = (*dev)->get()) c = parse(*got);
    if (c.hs && !seen) {
      seen = true;
      say("first handshake after " + std::to_string(msSince(t0)) + " ms");
    }
    std::error_code ec;
    if (!untied && fs::exists(dir / "untie", ec)) {
      if (auto e = (*dev)->bind4(0)) return fail("untie: " + e.msg);
      untied = true;
      say("untied");
    }
    if (fs::exists(dir / "stop", ec)) break;
    if (clk::now() >= end) return fail("time limit");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  auto t1 = clk::now();
  (*dev)->close();
  say("closed in " + std::to_string(msSince(t1)) + " ms");
  dev->reset();
  net.reset();
  say("ok rx=" + std::to_string(c.rx) + " tx=" + std::to_string(c.tx) + " handshake=" + (c.hs ? "1" : "0"));
  return 0;
}
