#include "core/account.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/state.h"
#include "platform/seal.h"

namespace heron {
namespace {

namespace fs = std::filesystem;

std::string hexName() {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (auto b : randomBytes(6)) {
    out += d[uint8_t(b) >> 4];
    out += d[uint8_t(b) & 15];
  }
  return out;
}

class AccountStore : public ::testing::Test {
 protected:
  fs::path root;
  paths P;

  void SetUp() override {
    root = fs::temp_directory_path() / ("heron-account-" + hexName());
    P.local = root / "Local" / "HeronVPN";
    P.account = P.local / "account.dat";
    P.pet = P.local / "pet.json";
    resetApp(P);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void put(const std::string& bytes) {
    fs::create_directories(P.local);
    std::ofstream(P.account, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string fileBytes() {
    std::ifstream in(P.account, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string sealed(const std::string& text) { return dpapi(text, true).value(); }
  // What a fresh process would read from the file.
  saved reload() {
    resetApp(P);
    load();
    return A().sv;
  }
};

saved fullRecord() {
  saved s;
  s.Token = "tok-123";
  s.Email = "pat@example.com";
  s.DeviceID = 9007199254740993LL;
  s.DeviceIP = "10.66.0.7/32";
  s.Priv = "cHJpdmF0ZWtleXByaXZhdGVrZXlwcml2YXRla2V5MTI=";
  s.Pub = "cHVibGlja2V5cHVibGlja2V5cHVibGlja2V5cHViMTI=";
  s.Server = "us-nyc-1";
  s.Settings = {"dark", true, true, "ads", "allow", true, {"Home WiFi", "Caf\xc3\xa9 \xe2\x80\x99s"}, true, true};
  s.Base = {true, "up", 812.25, 95.5, 1700000000, "direct"};
  return s;
}

TEST_F(AccountStore, RoundTripsEveryMemberAndKeepsIdentityAfterSignOut) {
  saved signedOut = fullRecord();
  signedOut.Token.clear();
  signedOut.Email.clear();
  for (const saved& want : {fullRecord(), signedOut, saved{}}) {
    A().sv = want;
    save();
    EXPECT_EQ(reload(), want);
    // Sealed, not plain text.
    EXPECT_EQ(fileBytes().find("us-nyc-1"), std::string::npos);
  }
  // No temporary file is left beside the account file.
  for (auto& e : fs::directory_iterator(P.local))
    EXPECT_EQ(e.path().filename().string().find("account.dat."), std::string::npos) << e.path();
}

TEST_F(AccountStore, FileWithoutSettingsLoadsTheRest) {
  put(sealed(R"({"token":"t","email":"e@x","deviceId":4,"deviceIp":"10.0.0.2","priv":"p","pub":"q",)"
             R"("server":"de-fra","base":{"down":50.5},"unknown":[1,2]})"));
  saved s = reload();
  EXPECT_EQ(s.Settings, settings{});
  EXPECT_EQ(s.Token, "t");
  EXPECT_EQ(s.DeviceID, 4);
  EXPECT_EQ(s.Server, "de-fra");
  EXPECT_EQ(s.Base.Down, 50.5);
}

TEST_F(AccountStore, DamagedFilesLeaveTheRecordAndAreOverwritten) {
  std::string good = sealed(R"({"token":"other"})");
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x01;
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
  } cases[] = {
      {"missing", std::nullopt},
      {"empty", ""},
      {"truncated", good.substr(0, good.size() - 5)},
      {"one byte flipped", flipped},
      {"random bytes", randomBytes(200)},
      {"plain JSON", R"({"token":"plain","email":"x@y"})"},
      {"sealed non-JSON", sealed("not json {")},
      {"sealed JSON array", sealed("[1,2,3]")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetApp(P);
    std::error_code ec;
    fs::remove(P.account, ec);
    if (c.file) put(*c.file);
    saved before = fullRecord();
    A().sv = before;
    load();
    EXPECT_EQ(A().sv, before);
    // The next save replaces the damaged file with one that opens.
    save();
    EXPECT_EQ(reload(), before);
  }
}

TEST_F(AccountStore, IllTypedMembersAreSkippedOthersLoad) {
  put(sealed(R"({"token":"new","deviceId":"x","settings":5,"base":{"down":"fast","up":3},"server":7,)"
             R"("email":null,"pub":"P2"})"));
  resetApp(P);
  A().sv = fullRecord();
  load();
  saved want = fullRecord();
  want.Token = "new";
  want.Pub = "P2";
  want.Base.Up = 3;
  EXPECT_EQ(A().sv, want);
}

TEST_F(AccountStore, FailedSaveLeavesTheOldFile) {
  // The local folder's path is taken by a file: nothing can be written.
  fs::create_directories(P.local.parent_path());
  std::ofstream(P.local, std::ios::binary) << "keep me";
  A().sv = fullRecord();
  save();
  std::ifstream in(P.local, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
}

TEST_F(AccountStore, ConcurrentSavesLeaveOneWholeRecord) {
  std::vector<saved> recs;
  for (int i = 0; i < 6; ++i) {
    saved s = fullRecord();
    s.Server = "srv-" + std::to_string(i);
    s.DeviceID = i;
    recs.push_back(s);
  }
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i)
    ts.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        {
          std::lock_guard l(A().mu);
          A().sv = recs[size_t(i)];
        }
        save();
      }
    });
  for (auto& t : ts) t.join();
  saved got = reload();
  EXPECT_NE(std::find(recs.begin(), recs.end(), got), recs.end());
}

}  // namespace
}  // namespace heron
