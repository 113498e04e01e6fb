#include "tunnel/spec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "core/state.h"
#include "core/strictjson.h"
#include "platform/sys.h"

namespace heron {
namespace {

namespace fs = std::filesystem;

struct SpecEnv : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    dir = fs::temp_directory_path() / ("heron-spec-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    paths p;
    p.local = dir / "local";
    p.shared = dir;
    p.spec = dir / "tunnel-spec.json";
    resetApp(p);
  }
  void TearDown() override { fs::remove_all(dir); }
  void prefs(const char* text) { A().prefs = json::parse(text); }
};

using Spec = SpecEnv;

TEST_F(Spec, EffectiveDnsFollowsPresetThenPreferences) {
  struct Case {
    const char* block;
    const char* prefs;
    std::vector<std::string> dns;
    const char* level;
  } cases[] = {
      {"ads", R"({"dns":"9.9.9.9"})", {"94.140.14.14", "94.140.15.15"}, "ads"},
      {"malware", "{}", {"9.9.9.9", "149.112.112.112"}, "malware"},
      {"none", R"({"dns":"94.140.14.14"})", {"1.1.1.1", "1.0.0.1"}, "none"},
      {"", "{}", {"1.1.1.1", "1.0.0.1"}, "none"},
      {"", R"({"dns":"custom"})", {"1.1.1.1"}, "none"},
      {"", R"({"dns":"custom","dnsCustom":"1.1.1.2, 1.0.0.2"})", {"1.1.1.2", "1.0.0.2"}, "malware"},
      {"", R"({"dns":"custom","dnsCustom":"   "})", {"1.1.1.1"}, "none"},
      {"", R"({"dns":"Custom"})", {"Custom"}, "none"},
      {"", R"({"dns":" 94.140.14.15 ,, 94.140.15.16 "})", {"94.140.14.15", "94.140.15.16"}, "ads"},
      {"", R"({"dns":"  "})", {"1.1.1.1", "1.0.0.1"}, "none"},
      {"", R"({"dns":5})", {"1.1.1.1", "1.0.0.1"}, "none"},
      {"", R"({"dns":"9.9.9.9"})", {"9.9.9.9"}, "malware"},
      {"bogus", R"({"dns":"8.8.8.8"})", {"8.8.8.8"}, "none"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.block) + " " + c.prefs);
    A().sv.Settings.Block = c.block;
    prefs(c.prefs);
    auto [text, level] = effDNS();
    EXPECT_EQ(level, c.level);
    EXPECT_EQ(splitList(text), c.dns);
    EXPECT_EQ(specFor({}).DNS, c.dns);
  }
}

TEST_F(Spec, MtuIsTruncatedInsideRangeElseDefault) {
  struct Case {
    json mtu;  // null: absent
    int64_t want;
  } cases[] = {
      {1280, 1280},   {1420.9, 1420}, {1350.7, 1350}, {1279.99, 1420}, {1500, 1420},
      {"1400", 1420}, {nullptr, 1420}, {std::nan(""), 1420}, {1420, 1420}, {-1300, 1420},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.mtu.dump());
    A().prefs = json::object();
    if (!c.mtu.is_null()) A().prefs["mtu"] = c.mtu;
    EXPECT_EQ(specFor({}).MTU, c.want);
  }
}

TEST_F(Spec, LocalNetworkSettingThenLanPreference) {
  auto publicOnly = splitList(kPublicOnly);
  std::vector<std::string> all = {"0.0.0.0/0", "::/0"};
  struct Case {
    const char* localNet;
    const char* prefs;
    bool publicOnly;
  } cases[] = {
      {"on", R"({"lan":false})", true},  {"off", R"({"lan":true})", false}, {"", R"({"lan":true})", true},
      {"", R"({"lan":"true"})", false},  {"", "{}", false},                 {"On", R"({"lan":false})", false},
      {"maybe", R"({"lan":true})", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.localNet) + " " + c.prefs);
    A().sv.Settings.LocalNet = c.localNet;
    prefs(c.prefs);
    EXPECT_EQ(specFor({}).Allowed, c.publicOnly ? publicOnly : all);
  }
}

TEST_F(Spec, KeepaliveOnlyFromBoolean) {
  struct Case {
    const char* prefs;
    bool want;
  } cases[] = {{"{}", true}, {R"({"keepalive":false})", false}, {R"({"keepalive":"false"})", true},
               {R"({"keepalive":true})", true}, {R"({"keepalive":0})", true}};
  for (auto& c : cases) {
    prefs(c.prefs);
    EXPECT_EQ(specFor({}).Keepalive, c.want) << c.prefs;
  }
}

TEST(SpecList, PublicOnlyRoutes) {
  auto l = splitList(kPublicOnly);
  ASSERT_EQ(l.size(), 32u);
  EXPECT_EQ(l[0], "0.0.0.0/5");
  EXPECT_EQ(l[30], "10.66.0.1/32");
  EXPECT_EQ(l[31], "::/0");
  EXPECT_EQ(splitList(""), std::vector<std::string>{});
  EXPECT_EQ(splitList(" , ,"), std::vector<std::string>{});
}

TEST_F(Spec, FilledFromServerAndAccountAndWrittenInOrder) {
  A().sv.Priv = "cHJpdg==";
  A().sv.DeviceIP = "10.66.0.7";
  server s{"fra-1", "Frankfurt", "Germany", "DE", "fra.example", 51820, "cHVi", true, 12};
  auto t = specFor(s);
  EXPECT_EQ(t.Server, "fra-1");
  EXPECT_EQ(t.City, "Frankfurt");
  EXPECT_EQ(t.PeerPub, "cHVi");
  EXPECT_EQ(t.Endpoint, "fra.example");
  EXPECT_EQ(t.Port, 51820);
  EXPECT_EQ(t.Priv, "cHJpdg==");
  EXPECT_EQ(t.Address, "10.66.0.7");

  const std::string want =
      R"({"server":"fra-1","city":"Frankfurt","priv":"cHJpdg==","peerPub":"cHVi","endpoint":"fra.example",)"
      R"("port":51820,"address":"10.66.0.7","dns":["1.1.1.1","1.0.0.1"],"mtu":1420,)"
      R"("allowed":["0.0.0.0/0","::/0"],"keepalive":true})";
  EXPECT_EQ(toJson(t).dump(), want);

  // An earlier file is replaced whole, owner-only.
  ASSERT_FALSE(sys::writeFile(A().P.spec, std::string(4000, 'x'), 0644));
  ASSERT_FALSE(writeSpec(t, A().P.spec));
  EXPECT_EQ(sys::readFile(A().P.spec).value_or(""), want);
#ifndef _WIN32
  EXPECT_EQ(fs::status(A().P.spec).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
  EXPECT_FALSE(fs::exists(dir / "tunnel-spec.json.tmp"));

  auto back = parseSpec(want);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, t);

  EXPECT_TRUE(writeSpec(t, dir / "missing" / "tunnel-spec.json"));
}

// Whatever the user planted at the file or its temporary name is replaced,
// never written through: the victim outside keeps its content and mode.
TEST_F(Spec, WriteReplacesPlantedLinksAndNeverFollowsThem) {
  tunnelSpec t{"fra-1", "Frankfurt", "cHJpdg==", "cHVi", "fra.example", 51820, "10.66.0.7", {"1.1.1.1"}, 1420,
               {"0.0.0.0/0"}, true};
  const std::string want = dumpCompact(toJson(t));
  const fs::path victim = dir / "outside" / "victim";
  struct Case {
    const char* name;
    bool symbolic;
  } cases[] = {{"tunnel-spec.json.tmp", true}, {"tunnel-spec.json", true}, {"tunnel-spec.json.tmp", false}};
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.symbolic ? " symlink" : " hard link"));
    fs::remove_all(victim.parent_path());
    fs::remove(A().P.spec);
    fs::create_directories(victim.parent_path());
    ASSERT_FALSE(sys::writeFile(victim, "TOPSECRET", 0644));
    std::error_code ec;
    if (c.symbolic) fs::create_symlink(victim, dir / c.name, ec);
    else fs::create_hard_link(victim, dir / c.name, ec);
    if (ec) {
      std::printf("note: this system plants no such link (%s); that row cannot run\n", ec.message().c_str());
      continue;
    }
    ASSERT_FALSE(writeSpec(t, A().P.spec));
    EXPECT_EQ(sys::readFile(victim).value_or(""), "TOPSECRET");
#ifndef _WIN32
    EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all, fs::perms(0644));
#endif
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(A().P.spec)));
    EXPECT_EQ(sys::readFile(A().P.spec).value_or(""), want);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tunnel-spec.json.tmp")));
    fs::remove(dir / c.name);
  }
}

TEST(SpecParse, AbsentMembersZeroUnknownIgnored) {
  auto s = parseSpec(R"({"server":"a","port":7,"mtu":1300,"extra":{"x":[1]},"dns":null})");
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->Server, "a");
  EXPECT_EQ(s->Port, 7);
  EXPECT_EQ(s->MTU, 1300);
  EXPECT_TRUE(s->DNS.empty());
  EXPECT_FALSE(s->Keepalive);
  EXPECT_TRUE(s->Priv.empty());
}

// The good spec with one member's raw JSON replaced (nullptr: left out), or
// added at the end when it is not one of the spec's.
std::string specWithMember(const char* key, const char* raw) {
  const std::pair<const char*, const char*> good[] = {
      {"server", R"("fra-1")"},      {"city", R"("S\u00e3o Paulo")"}, {"priv", R"("cHJpdg==")"},
      {"peerPub", R"("cHVi")"},      {"endpoint", R"("fra.example")"}, {"port", "51820"},
      {"address", R"("10.66.0.7")"}, {"dns", R"(["1.1.1.1"])"},       {"mtu", "1420"},
      {"allowed", R"(["0.0.0.0/0","::/0"])"}, {"keepalive", "true"},
  };
  std::string out = "{";
  bool found = false;
  for (auto [k, v] : good) {
    if (std::string_view(k) == key) {
      found = true;
      if (!raw) continue;
      v = raw;
    }
    out += std::string(out.size() > 1 ? "," : "") + "\"" + k + "\":" + v;
  }
  if (!found) out += std::string(",\"") + key + "\":" + raw;
  return out + "}";
}

TEST(SpecParse, RefusesBadNumbersControlCharactersAndRepeatedNames) {
  const std::string big(400, '9');
  const char* tooLarge = "the file isn\u2019t valid JSON: a number is too large (line 1, column ";
  const char* port = "\"port\": must be from 1 to 65535";
  const char* mtu = "\"mtu\": must be from 1280 to 1420";
  const char* twice = "the file isn\u2019t valid: it names one member twice";
  struct Case {
    std::string text;
    std::string want;  // the error starts with this; empty: accepted
  } cases[] = {
      {specWithMember("port", "1e400"), tooLarge},
      {specWithMember("port", "-1e400"), tooLarge},
      {specWithMember("port", big.c_str()), tooLarge},
      {specWithMember("port", ("-" + big).c_str()), tooLarge},
      {specWithMember("mtu", "1e400"), tooLarge},
      {specWithMember("extra", "1e400"), tooLarge},
      {specWithMember("extra", R"({"x":[{"y":-1e999}]})"), tooLarge},
      {specWithMember("port", "0"), port},
      {specWithMember("port", "65536"), port},
      {specWithMember("port", "117356"), port},
      {specWithMember("port", "-13716"), port},
      {specWithMember("port", nullptr), port},
      {specWithMember("port", "1"), ""},
      {specWithMember("port", "65535"), ""},
      {specWithMember("mtu", "-1"), mtu},
      {specWithMember("mtu", "0"), mtu},
      {specWithMember("mtu", "-9223372036854775808"), mtu},
      {specWithMember("mtu", "1279"), mtu},
      {specWithMember("mtu", "1421"), mtu},
      {specWithMember("mtu", "1500"), mtu},
      {specWithMember("mtu", nullptr), mtu},
      {specWithMember("mtu", "1280"), ""},
      {specWithMember("endpoint", R"("fra.example\u0000evil.example")"), "\"endpoint\": holds a control character"},
      {specWithMember("city", R"("Fra\nnkfurt")"), "\"city\": holds a control character"},
      {specWithMember("priv", R"("cHJp\u007fdg==")"), "\"priv\": holds a control character"},
      {specWithMember("server", R"("fra\u0085")"), "\"server\": holds a control character"},
      {specWithMember("peerPub", R"("\tcHVi")"), "\"peerPub\": holds a control character"},
      {specWithMember("address", R"("10.66.0.7\r")"), "\"address\": holds a control character"},
      {specWithMember("dns", R"(["1.1.1.1","1.0.0.1\u0000"])"), "\"dns\": an entry holds a control character"},
      {specWithMember("allowed", R"(["0.0.0.0/0\nlisten_port=1"])"), "\"allowed\": an entry holds a control character"},
      {specWithMember("extra", R"("\u0000")"), ""},  // not a member the tunnel uses
      {R"({"port":51820,"port":1,"mtu":1420})", twice},
      {specWithMember("extra", R"({"a":1,"b":{"c":2},"a":3})"), twice},
      {specWithMember("extra", R"([{"a":1},{"a":1,"a":1}])"), twice},
      {specWithMember("extra", R"([{"a":1},{"a":{"a":1}}])"), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 200));
    auto r = parseSpec(c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind(c.want, 0), 0u) << r.error();
    for (const char* never : {"evil", "999", "117356", "13716", "9223", "listen_port", "1e4"})
      EXPECT_EQ(r.error().find(never), std::string::npos) << r.error();
  }
  auto ok = parseSpec(specWithMember("city", R"("S\u00e3o Paulo")"));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->City, "S\u00e3o Paulo");
}

TEST(SpecParse, BadInputIsAnError) {
  const std::string good = R"({"server":"a","port":51820,"dns":["1.1.1.1"],"keepalive":true})";
  struct Case {
    std::string text;
    const char* mentions;  // the member named in the error, if any
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {good.substr(0, good.size() / 2), ""},
      {good.substr(0, good.size() - 1), ""},
      {"{\"server\":\"a\"} trailing", ""},
      {R"({"port":"51820"})", "\"port\""},
      {R"({"port":51820.5})", "\"port\""},
      {R"({"port":1e30})", "\"port\""},
      {R"({"mtu":true})", "\"mtu\""},
      {R"({"dns":"1.1.1.1"})", "\"dns\""},
      {R"({"allowed":["0.0.0.0/0",5]})", "\"allowed\""},
      {R"({"keepalive":"true"})", "\"keepalive\""},
      {R"({"server":42})", "\"server\""},
      {"[1,2]", ""},
      {"null", ""},
      {"\"text\"", ""},
  };
  for (auto& c : cases) {
    auto r = parseSpec(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_FALSE(r.error().empty());
    EXPECT_NE(r.error().find(c.mentions), std::string::npos) << r.error();
  }

  std::mt19937 rng(7);
  for (int i = 0; i < 50; i++) {
    std::string junk(1 + rng() % 64, '\0');
    for (auto& ch : junk) ch = char(rng());
    junk[0] = char(0x80 | (rng() & 0x3f));  // never a valid JSON start
    EXPECT_FALSE(parseSpec(junk).has_value());
  }
}

// The error may reach the user-readable heartbeat: it says where, never what.
TEST(SpecParse, ErrorsQuoteNothingOfTheText) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"SECRETWORD", "the file isn\u2019t valid JSON (line 1, column 1)"},
      {"{\"server\": SECRETWORD}", "the file isn\u2019t valid JSON (line 1, column 12)"},
      {"{\n  \"server\": \"a\",\n  SECRETWORD", "the file isn\u2019t valid JSON (line 3, column 3)"},
      {"{\"server\": \"SECRETWORD", "the file isn\u2019t valid JSON: it ends too soon (line 1, column 23)"},
      {"{\"port\": 1234567, \"mtu\": \"SECRETWORD\"}", "\"mtu\": expected integer, got string"},
      {"{\"port\": 31337.5}", "\"port\": expected integer, got number"},
  };
  for (auto& c : cases) {
    auto r = parseSpec(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.want) << c.text;
    EXPECT_EQ(r.error().find("SECRET"), std::string::npos);
    EXPECT_EQ(r.error().find("31337"), std::string::npos);
  }
}

}  // namespace
}  // namespace heron
