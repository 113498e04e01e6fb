#include "tunnel/wireguard/uapi.h"

#include <gtest/gtest.h>

#include "tunnel/wireguard/allowedips.h"
#include "tunnel/wireguard/testutil.h"

namespace heron::wg {
namespace {

using namespace test;

const std::string K1 = std::string(63, '1') + "a", K2 = std::string(63, '2') + "b", K3 = std::string(63, '3') + "c";
const std::string Priv = "e0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e4f";

std::string print(const deviceConf& c) { return printGet(c, c.port, {}); }

deviceConf applied(const deviceConf& cur, const std::string& text) {
  auto r = parseSet(text, cur);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().msg);
  return r ? r->next : cur;
}

TEST(WgUapi, RejectsWhatWireguardGoRejectsWithItsErrno) {
  struct row {
    std::string text;
    int code;
  } rows[] = {
      {"private_key=12\n", kErrInvalid},
      {"private_key=" + std::string(64, 'g') + "\n", kErrInvalid},
      {"listen_port=65536\n", kErrInvalid},
      {"listen_port=-1\n", kErrInvalid},
      {"listen_port=+5\n", kErrInvalid},
      {"listen_port=\n", kErrInvalid},
      {"fwmark=4294967296\n", kErrInvalid},
      {"replace_peers=false\n", kErrInvalid},
      {"replace_peers=TRUE\n", kErrInvalid},
      {"persistent_keepalive_interval=5\n", kErrInvalid},  // a peer key before any peer
      {"nonsense\n", kErrProtocol},
      {"public_key=" + K1 + "\nallowed_ip=10.0.0.0/33\n", kErrInvalid},
      {"public_key=" + K1 + "\nallowed_ip=10.0.0.0\n", kErrInvalid},
      {"public_key=" + K1 + "\nallowed_ip=010.0.0.0/8\n", kErrInvalid},
      {"public_key=" + K1 + "\nallowed_ip=fe80::1%eth0/64\n", kErrInvalid},
      {"public_key=" + K1 + "\nendpoint=1.2.3.4\n", kErrInvalid},
      {"public_key=" + K1 + "\nendpoint=::1:51820\n", kErrInvalid},
      {"public_key=" + K1 + "\nendpoint=[1.2.3.4]:51820\n", kErrInvalid},
      {"public_key=" + K1 + "\nendpoint=example.com:51820\n", kErrInvalid},
      {"public_key=" + K1 + "\nendpoint=1.2.3.4:65536\n", kErrInvalid},
      {"public_key=" + K1 + "\npersistent_keepalive_interval=65536\n", kErrInvalid},
      {"public_key=" + K1 + "\npreshared_key=00\n", kErrInvalid},
      {"public_key=" + K1 + "\nprotocol_version=2\n", kErrInvalid},
      {"public_key=" + K1 + "\nremove=1\n", kErrInvalid},
      {"public_key=" + K1 + "\nupdate_only=yes\n", kErrInvalid},
      {"public_key=" + K1 + "\nreplace_allowed_ips=false\n", kErrInvalid},
      {"public_key=" + K1 + "\nlisten_port=1\n", kErrInvalid},  // device keys end with the first peer
      {"public_key=" + K1 + "\nfoo=bar\n", kErrInvalid},
      {"public_key=" + K1.substr(1) + "\n", kErrInvalid},
  };
  deviceConf cur;
  for (auto& r : rows) {
    auto got = parseSet(r.text, cur);
    ASSERT_FALSE(got) << r.text;
    EXPECT_EQ(got.error().code, r.code) << r.text;
    EXPECT_FALSE(got.error().msg.empty());
  }
}

TEST(WgUapi, PeersAreAddedChangedRemovedAndReplaced) {
  deviceConf c = applied({}, "listen_port=0051820\nfwmark=7\npublic_key=" + K1 + "\npersistent_keepalive_interval=25\n" +
                               "allowed_ip=10.1.2.3/24\nallowed_ip=10.1.2.0/24\nallowed_ip=fd00::1/64\npublic_key=" + K2 +
                               "\nallowed_ip=10.2.0.0/16\n");
  EXPECT_EQ(print(c), "listen_port=51820\nfwmark=7\n"
                      "public_key=" + K1 + "\npreshared_key=" + std::string(64, '0') +
                      "\nprotocol_version=1\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n"
                      "persistent_keepalive_interval=25\nallowed_ip=10.1.2.0/24\nallowed_ip=fd00::/64\n"
                      "public_key=" + K2 + "\npreshared_key=" + std::string(64, '0') +
                      "\nprotocol_version=1\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n"
                      "persistent_keepalive_interval=0\nallowed_ip=10.2.0.0/16\n");
  // A prefix belongs to the peer that named it last.
  c = applied(c, "public_key=" + K2 + "\nallowed_ip=10.1.2.0/24\n");
  ASSERT_EQ(c.peers[0].allowed.size(), 1u);
  EXPECT_EQ(prefixText(c.peers[0].allowed[0]), "fd00::/64");
  EXPECT_EQ(c.peers[1].allowed.size(), 2u);
  // Removal, and update_only, which leaves an unknown key unknown.
  c = applied(c, "public_key=" + K1 + "\nremove=true\npublic_key=" + K3 + "\nupdate_only=true\nallowed_ip=10.3.0.0/16\n");
  ASSERT_EQ(c.peers.size(), 1u);
  EXPECT_EQ(hex(c.peers[0].pub), K2.substr(0, 63) + "b");
  c = applied(c, "public_key=" + K2 + "\nupdate_only=true\nreplace_allowed_ips=true\nallowed_ip=0.0.0.0/0\n");
  ASSERT_EQ(c.peers[0].allowed.size(), 1u);
  EXPECT_EQ(prefixText(c.peers[0].allowed[0]), "0.0.0.0/0");
  // replace_peers drops every peer, and one named again afterwards is new.
  auto r = parseSet("replace_peers=true\npublic_key=" + K2 + "\n", c);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->next.peers.size(), 1u);
  EXPECT_TRUE(r->next.peers[0].allowed.empty());
  EXPECT_TRUE(r->changes[0].fresh);
}

TEST(WgUapi, OwnKeyPeersAreIgnoredAndChangesAreReported) {
  secret32 priv;
  auto raw = unhex(Priv);
  std::copy(raw.begin(), raw.end(), priv.b.begin());
  key pub;
  x25519Base(pub.data(), priv.data());
  std::string pubHex = hex(pub);
  deviceConf c = applied({}, "public_key=" + pubHex + "\nallowed_ip=10.0.0.0/8\npublic_key=" + K1 + "\n");
  ASSERT_EQ(c.peers.size(), 2u);
  // Taking the key of a configured peer removes that peer; naming it later is ignored.
  auto r = parseSet("private_key=" + Priv + "\npublic_key=" + pubHex + "\nendpoint=1.2.3.4:5\npublic_key=" + K1 +
                        "\nendpoint=[fd00::1]:51820\npersistent_keepalive_interval=25\n",
                    c);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->next.peers.size(), 1u);
  EXPECT_TRUE(r->keyChanged);
  EXPECT_FALSE(r->portChanged);
  EXPECT_FALSE(r->changes[0].fresh);
  ASSERT_TRUE(r->changes[0].ep);
  EXPECT_EQ(r->changes[0].ep->text(), "[fd00::1]:51820");
  EXPECT_TRUE(r->changes[0].keepaliveOn);
  // Setting it again, to the same or another value, is not "turning it on".
  auto again = parseSet("public_key=" + K1 + "\npersistent_keepalive_interval=10\n", r->next);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changes[0].keepaliveOn);
  // The same private key again changes nothing; a zero key clears it.
  auto same = parseSet("private_key=" + Priv + "\n", r->next);
  EXPECT_FALSE(same->keyChanged);
  auto cleared = parseSet("private_key=" + std::string(64, '0') + "\n", r->next);
  EXPECT_TRUE(cleared->keyChanged);
  EXPECT_TRUE(cleared->next.priv.isZero());
  EXPECT_EQ(printGet(r->next, 0, {}).substr(0, 77), "private_key=" + Priv + "\n");
}

TEST(WgUapi, EndpointsParseAndPrintAsGoDoes) {
  struct row {
    const char *in, *out;
  } rows[] = {
      {"10.200.0.1:51820", "10.200.0.1:51820"},
      {"[fd00::1]:1", "[fd00::1]:1"},
      {"[::ffff:10.0.0.1]:5", "10.0.0.1:5"},
      {"[2001:DB8:0:0:0:0:0:1]:443", "[2001:db8::1]:443"},
  };
  for (auto& r : rows) {
    auto e = parseEndpoint(r.in);
    ASSERT_TRUE(e) << r.in;
    EXPECT_EQ(e->text(), r.out);
  }
  // The runtime values a get adds.
  deviceConf c = applied({}, "public_key=" + K1 + "\n");
  peerRuntime rt;
  rt.ep = parseEndpoint("1.2.3.4:5");
  rt.handshakeSec = 1700000000;
  rt.handshakeNsec = 123;
  rt.rx = 1;
  rt.tx = 2;
  auto g = printGet(c, 0, {rt});
  EXPECT_NE(g.find("protocol_version=1\nendpoint=1.2.3.4:5\nlast_handshake_time_sec=1700000000\n"
                   "last_handshake_time_nsec=123\ntx_bytes=2\nrx_bytes=1\n"),
            std::string::npos)
      << g;
}

TEST(WgUapi, CarriageReturnsAndTheEndOfTheOperation) {
  deviceConf c = applied({}, "listen_port=5\r\npublic_key=" + K1 + "\r\n\r\nlisten_port=bad\n");
  EXPECT_EQ(c.port, 5);
  EXPECT_EQ(c.peers.size(), 1u);
}

}  // namespace
}  // namespace heron::wg
