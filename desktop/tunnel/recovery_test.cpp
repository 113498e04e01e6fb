/*
 * Tests how the tunnel's record of its system changes is written, parsed, kept on disk and undone
 * at the next service start. changeRecord values go through recordText and parseRecord, and
 * changeLog keeps them in a recordStore. undoLeftovers and serviceStart read that store and act on
 * a fake network whose calls are logged, so each test compares the log and the modeled resolv.conf
 * with what the record named. Both fakes hold their state in plain fields that a test sets before
 * a call and reads afterwards.
 */
#include "tunnel/recovery.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/crypto.h"
#include "core/state.h"
#include "platform/svcctl.h"
#include "platform/sys.h"
#include "support/fakenet.h"
#include "support/tempenv.h"
#include "tunnel/beat.h"
#include "tunnel/service.h"

namespace heron {
namespace {

namespace fs = std::filesystem;
using test::ip;

// A record kept in memory; a write can be made to fail.
struct memoryStore : recordStore {
  // The stored record text; nullopt means no record at all, which read gives back as such.
  std::optional<std::string> text;
  // While set, write returns "disk full" and leaves text and writes unchanged.
  bool refuse = false;
  int writes = 0;
  std::optional<std::string> read() override { return text; }
  Error write(const std::string& t) override {
    if (refuse) return Error("disk full");
    writes++;
    text = t;
    return {};
  }
  void remove() override { text.reset(); }
};

// The fake network whose DNS lives in a file it models: restoreDNS puts the
// old text back only over ours, and only at the place it knows.
struct fileDnsNet : test::fakeNet {
  // The modeled file's current text; a case sets it to what the start finds.
  std::string resolv = "nameserver 192.168.1.1\n";
  void restoreDNS(const dnsKept& k) override {
    record("restoreDNS " + k.where);
    // Restores only when the text is still exactly ours, so a file the user changed since is left
    // alone.
    if (k.where == "resolv.conf" && k.before && resolv == k.ours) resolv = *k.before;
  }
};

const keptRoute kRoute{3, *parsePrefix("203.0.113.5/32"), ip("192.168.1.1")};
const dnsKept kDns{"resolv.conf", std::string("nameserver 192.168.1.1\n"), "nameserver 10.200.0.1\n"};

TEST(ChangeRecord, ReadsBackWhatItWrote) {
  changeRecord r;
  // The second route's interface has its top bit set, so a 64-bit value that a signed or narrower
  // number would not hold must survive the round trip.
  r.routes = {kRoute, {0xff00000000000001ull, *parsePrefix("2001:db8::5/128"), ip("fe80::1")}};
  // Bytes that are not UTF-8, and no text before at all.
  r.dns = {kDns, {"Tcpip NameServer", std::nullopt, "10.200.0.1"}, {"odd", std::string("\xff\x00\n", 3), "x"}};
  r.firewall = true;
  // A whole record parses with an empty problem and compares equal field by field.
  auto back = parseRecord(recordText(r));
  EXPECT_EQ(back.problem, "");
  EXPECT_EQ(back.rec, r);
  // The empty record also round-trips, to a record that reports empty.
  EXPECT_TRUE(parseRecord(recordText({})).rec.empty());
}

TEST(ChangeRecord, DamagedRecordsKeepOnlyWhatIsWhole) {
  const std::string route = R"({"luid":"3","dest":"203.0.113.5/32","via":"192.168.1.1"})";
  const std::string dns = R"({"where":"resolv.conf","before":")" + base64("a\n") + R"(","ours":")" + base64("b\n") + R"("})";
  struct Case {
    const char* name;
    std::string text;
    size_t routes, dns;
    // What parsing must keep: route and DNS counts and the firewall flag.
    bool firewall;
  } cases[] = {
      {"not JSON", "{\"routes\":[", 0, 0, false},
      {"a list", "[1]", 0, 0, false},
      {"huge", std::string(kRecordLimit + 1, ' '), 0, 0, false},
      {"twice the same name", R"({"firewall":true,"firewall":false})", 0, 0, false},
      {"wrong types", R"({"routes":{},"dns":"x","firewall":"yes"})", 0, 0, false},
      {"a network, not a host", R"({"routes":[{"luid":"3","dest":"0.0.0.0/0","via":"192.168.1.1"}],"firewall":true})",
       0, 0, true},
      {"no gateway", R"({"routes":[{"luid":"3","dest":"203.0.113.5/32","via":"0.0.0.0"}]})", 0, 0, false},
      {"mixed families", R"({"routes":[{"luid":"3","dest":"203.0.113.5/32","via":"fe80::1"}]})", 0, 0, false},
      {"a number for the interface", R"({"routes":[{"luid":3,"dest":"203.0.113.5/32","via":"192.168.1.1"}]})", 0, 0,
       false},
      {"no interface", R"({"routes":[{"luid":"0","dest":"203.0.113.5/32","via":"192.168.1.1"}]})", 0, 0, false},
      {"one bad, one good", R"({"routes":[{"luid":"x"},)" + route + "],\"dns\":[" + dns + "]}", 1, 1, false},
      {"text not base64", R"({"dns":[{"where":"resolv.conf","ours":"***"}]})", 0, 0, false},
      {"no text of ours", R"({"dns":[{"where":"resolv.conf","before":")" + base64("a") + R"("}]})", 0, 0, false},
      {"text too long", R"({"dns":[{"where":"resolv.conf","ours":")" + base64(std::string(70000, 'x')) + R"("}]})", 0,
       0, false},
  };
  // Every case reports a problem, yet keeps the entries that are whole on their own; in "a
  // network, not a host" the firewall flag survives while its only route is dropped.
  for (auto& c : cases) {
    auto got = parseRecord(c.text);
    EXPECT_NE(got.problem, "") << c.name;
    EXPECT_EQ(got.rec.routes.size(), c.routes) << c.name;
    EXPECT_EQ(got.rec.dns.size(), c.dns) << c.name;
    EXPECT_EQ(got.rec.firewall, c.firewall) << c.name;
  }
}

TEST(ChangeRecord, StartUndoesExactlyWhatTheRecordNames) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::string resolvBefore;  // the file as the start finds it
    std::vector<std::string> want;
    std::string resolvAfter;
  };
  // A record naming one route, one DNS change and a raised firewall.
  changeRecord whole;
  whole.routes = {kRoute};
  whole.dns = {kDns};
  whole.firewall = true;
  // The same route on interface 4, with no DNS change, to show the deletion uses the recorded
  // interface.
  changeRecord otherIf = whole;
  otherIf.routes[0].luid = 4;
  otherIf.dns.clear();
  Case cases[] = {
      {"none", std::nullopt, "nameserver 10.200.0.1\n", {}, "nameserver 10.200.0.1\n"},
      {"whole", recordText(whole), kDns.ours,
       {"deleteRoute 3 203.0.113.5/32 via 192.168.1.1 m0", "restoreDNS resolv.conf", "lowerFirewall"}, *kDns.before},
      // Deleted as named: the system matches the interface too.
      {"route on another interface", recordText(otherIf), kDns.ours,
       {"deleteRoute 4 203.0.113.5/32 via 192.168.1.1 m0", "lowerFirewall"}, kDns.ours},
      {"damaged", "{\"routes\":[{\"luid\":\"3\",\"dest\":\"0.0.0.0/0\",\"via\":\"192.168.1.1\"}]", kDns.ours,
       {"lowerFirewall"}, kDns.ours},
      {"huge", std::string(kRecordLimit + 10, '{'), kDns.ours, {"lowerFirewall"}, kDns.ours},
  };
  // Each case starts from a fresh network and store, so no log or file text carries over between
  // cases.
  for (auto& c : cases) {
    fileDnsNet net;
    net.resolv = c.resolvBefore;
    memoryStore store;
    store.text = c.text;
    // A missing record makes no calls at all, while a damaged or huge one still lowers the
    // firewall and reports a problem.
    auto problem = undoLeftovers(store, net);
    EXPECT_EQ(net.log(), c.want) << c.name;
    EXPECT_EQ(net.resolv, c.resolvAfter) << c.name;
    // The record is removed in every case, damaged or not.
    EXPECT_FALSE(store.text) << c.name << ": the record stays";
    EXPECT_EQ(problem.empty(), std::string(c.name) != "damaged" && std::string(c.name) != "huge") << c.name;
  }
}

TEST(ChangeLog, NotesGoOnRecordAndAFailedWriteRefusesTheChange) {
  memoryStore store;
  changeLog log(store);
  // Each note returns an Error that is false on success, after the record has been rewritten.
  EXPECT_FALSE(log.addDNS({kDns}));
  // A second change of the same place keeps the user's text, not ours.
  EXPECT_FALSE(log.addDNS({{"resolv.conf", kDns.ours, "other"}}));
  EXPECT_FALSE(log.firewall());
  EXPECT_FALSE(log.addRoute(kRoute));
  // The second DNS note left the entry as the first one made it, so the record still holds only
  // kDns.
  changeRecord want{{kRoute}, {kDns}, true};
  EXPECT_EQ(parseRecord(*store.text).rec, want);
  // Dropping a route rewrites the record without it; done then removes the record.
  log.dropRoute(kRoute);
  EXPECT_TRUE(parseRecord(*store.text).rec.routes.empty());
  log.done();
  EXPECT_FALSE(store.text);

  store.refuse = true;
  changeLog full(store);
  // A refused write turns the change into an error that wraps the store's own message.
  EXPECT_EQ(full.firewall().msg, "couldn\u2019t keep a record of the tunnel\u2019s changes: disk full");
  // A log built from an error returns that error for every change.
  EXPECT_EQ(changeLog(Error("no folder")).addRoute(kRoute).msg, "no folder");
  // A log with neither store nor error accepts the change.
  EXPECT_FALSE(changeLog().addRoute(kRoute));
}

// The service's own folder: the record written whole, read back, replaced, removed.
TEST(RecordStore, TheServiceFolderKeepsOneWholeRecord) {
  test::tempProfile tp;
#ifndef _WIN32
  // The store accepts only a folder that root owns, so without root the test cannot set one up.
  if (geteuid() != 0) GTEST_SKIP() << "the service's folder is root's";
  fs::path run = tp.root / "run";
  ASSERT_FALSE(sys::makeDirs(run, 0700));
  test::setEnv("HERON_SERVICE_RUN", run.string());
  fs::path file = run / kRecordName;
#else
  ASSERT_FALSE(sys::makeDirs(A().P.install, 0755));
  fs::path file = A().P.install / kRecordName;
#endif
  auto store = serviceRecordStore();
  ASSERT_TRUE(store) << store.error().msg;
  EXPECT_FALSE((*store)->read());
  // A leftover temporary file of any kind is replaced, never written through.
  ASSERT_FALSE(sys::writeFile(fs::path(file.string() + ".tmp"), "old", 0600));
  changeRecord r{{kRoute}, {kDns}, true};
  ASSERT_FALSE((*store)->write(recordText(r)));
  EXPECT_EQ(parseRecord((*store)->read().value_or("")).rec, r);
  EXPECT_EQ(sys::readFile(file).value_or(""), recordText(r));
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  ASSERT_FALSE((*store)->write(recordText({})));
  EXPECT_TRUE(parseRecord((*store)->read().value_or("")).rec.empty());
  (*store)->remove();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE((*store)->read());
#ifndef _WIN32
  // Not a folder only the service can write: refused.
  ASSERT_EQ(chmod(run.c_str(), 0777), 0);
  EXPECT_FALSE(serviceRecordStore());
  test::setEnv("HERON_SERVICE_RUN", "");
  EXPECT_FALSE(serviceRecordStore());
#endif
}

// The dashboard's Disconnect after a dead service: a start with a stop marker
// and no spec only puts the computer back and clears the marker and beat.
TEST(ServiceStart, CleanUpStartUndoesAndEndsWithoutATunnel) {
  test::tempProfile tp;
  fs::path shared = tp.root / "programdata" / "HeronVPN";
  ASSERT_FALSE(sys::makeDirs(shared, 0755));
  // A leftover record: one route and a raised firewall, no DNS change.
  changeRecord left{{kRoute}, {}, true};
  fs::path outside = tp.root / "outside";
  ASSERT_FALSE(sys::writeFile(outside, "keep", 0600));

  for (bool linkedBeat : {false, true}) {
#ifdef _WIN32
    if (linkedBeat) continue;  // links need a right the test may lack
#endif
    fileDnsNet net;
    memoryStore store;
    store.text = recordText(left);
    ASSERT_FALSE(sys::writeFile(shared / kStopName, "", 0600));
    if (linkedBeat) {
      // A beat that is a link must be removed as the link itself, leaving the file it points to
      // unchanged.
      fs::create_symlink(outside, shared / kBeatName);
    } else {
      ASSERT_FALSE(sys::writeFile(shared / kBeatName, "{}", 0600));
    }
    stopSignal stop;
    EXPECT_FALSE(serviceStart(shared / "tunnel-spec.json", stop, net, &store, {}, "nobody"));
    // The first lowerFirewall comes from undoing the record, the second from the start's own
    // lowering of a left firewall.
    EXPECT_EQ(net.log(), (std::vector<std::string>{"deleteRoute 3 203.0.113.5/32 via 192.168.1.1 m0",
                                                   "lowerFirewall", "lowerFirewall"}));
    EXPECT_FALSE(store.text);
    EXPECT_FALSE(fs::exists(fs::symlink_status(shared / kStopName)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(shared / kBeatName)));
    EXPECT_EQ(sys::readFile(outside).value_or(""), "keep");
  }

  // Without the marker it is a tunnel start as ever: the missing spec fails it.
  fileDnsNet net;
  memoryStore store;
  stopSignal stop;
  // An empty store makes no undo calls, so the single lowerFirewall comes from the start itself;
  // the failure also reaches the heartbeat.
  Error e = serviceStart(shared / "tunnel-spec.json", stop, net, &store, {}, svc::currentAccount());
  EXPECT_EQ(e.msg, "the tunnel settings file is missing");
  EXPECT_EQ(readBeatAt(shared / kBeatName, 0).first.Error, e.msg);
  EXPECT_EQ(net.log(), std::vector<std::string>{"lowerFirewall"});
}

}  // namespace
}  // namespace heron
