/*
 * Tests `dpapi` sealing on Linux against a fresh temporary profile per test, and checks the
 * account file's behaviour around it. The fixture points the app state at `user1`'s folders, so
 * the key lands at `P.local/.seal-key`, which `key()` names. The tests cover several things: the
 * key's size and modes, the `HVS1` prefix and key checks on open, and replacement of a damaged
 * key. They also cover accounts sealed under another user's key, a failed seal leaving the old
 * file, and concurrent first seals sharing one key.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "core/account.h"
#include "core/crypto.h"
#include "core/state.h"
#include "platform/seal.h"

namespace heron {
namespace {

namespace fs = std::filesystem;

class SealLinux : public ::testing::Test {
 protected:
  fs::path root;
  paths P;

  paths pathsIn(const fs::path& dir) {
    paths p;
    p.local = dir / "HeronVPN";
    p.account = p.local / "account.dat";
    return p;
  }
  void SetUp() override {
    // The folder name mixes the process id with a hash of random bytes, so parallel test runs
    // never share a key.
    root = fs::temp_directory_path() / ("heron-seal-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(std::hash<std::string>{}(randomBytes(8))));
    P = pathsIn(root / "user1");
    resetApp(P);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path key() const { return P.local / ".seal-key"; }
  static unsigned modeOf(const fs::path& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
};

TEST_F(SealLinux, FirstProtectCreatesAPrivateKey) {
  // Nothing has been sealed yet and `"x"` lacks the prefix, so opening fails before any key is
  // looked for.
  EXPECT_FALSE(dpapi("x", false));
  auto blob = dpapi("secret", true);
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_EQ(blob->substr(0, 4), "HVS1");
  EXPECT_EQ(fs::file_size(key()), 32u);
  EXPECT_EQ(modeOf(key()), 0600u);
  EXPECT_EQ(modeOf(P.local), 0700u);
  EXPECT_EQ(dpapi(*blob, false), "secret");
  // An empty plaintext still seals, yielding at least the prefix, and opens back to empty.
  auto empty = dpapi("", true);
  ASSERT_TRUE(empty);
  EXPECT_EQ(dpapi(*empty, false), "");
}

TEST_F(SealLinux, OpenNeedsTheSameKeyAndTheMagic) {
  auto blob = dpapi("secret", true).value();
  // Missing key: open fails, it does not make a new one.
  fs::path saveKey = root / "k";
  fs::rename(key(), saveKey);
  EXPECT_FALSE(dpapi(blob, false));
  EXPECT_FALSE(fs::exists(key()));
  fs::rename(saveKey, key());

  std::string keyBytes;
  {
    std::ifstream in(key(), std::ios::binary);
    keyBytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Right key, prefix missing or altered.
  auto bare = aesGcmSeal(keyBytes, "secret").value();
  // Without the prefix the magic check rejects the blob; with `HVS2` likewise; only `HVS1` plus
  // the right key opens it.
  EXPECT_FALSE(dpapi(bare, false));
  EXPECT_FALSE(dpapi("HVS2" + bare, false));
  EXPECT_EQ(dpapi("HVS1" + bare, false), "secret");

  // A damaged key is replaced on protect; old blobs stay unreadable.
  std::ofstream(key(), std::ios::binary | std::ios::trunc) << "short";
  auto again = dpapi("new", true);
  ASSERT_TRUE(again);
  EXPECT_EQ(fs::file_size(key()), 32u);
  // The short key failed `readKey`'s 32-byte check, so protect renamed a new key over it and the
  // old blob no longer opens.
  EXPECT_FALSE(dpapi(blob, false));
  EXPECT_EQ(dpapi(*again, false), "new");
}

TEST_F(SealLinux, AccountFromAnotherUserLoadsSignedOutAndIsReplaced) {
  paths other = pathsIn(root / "user2");
  resetApp(other);
  A().sv.Token = "theirs";
  A().sv.Server = "their-server";
  save();
  fs::create_directories(P.local);
  // `user1` now holds an account sealed under `user2`'s key, which `user1`'s key cannot open, so
  // `load` falls back to the empty `saved{}`.
  fs::copy_file(other.account, P.account);

  resetApp(P);
  load();
  EXPECT_EQ(A().sv, saved{});
  A().sv.Server = "mine";
  save();
  resetApp(P);
  load();
  EXPECT_EQ(A().sv.Server, "mine");
  EXPECT_EQ(A().sv.Token, "");
}

TEST_F(SealLinux, FailedSealLeavesTheOldAccountFile) {
  A().sv.Token = "first";
  save();
  std::ifstream in(P.account, std::ios::binary);
  std::string before(std::istreambuf_iterator<char>(in), {});
  // The key cannot be read or replaced.
  fs::remove(key());
  // A folder holding another folder sits where the key file belongs. It neither reads as a key nor
  // can a file be renamed over it, so protect fails.
  fs::create_directory(key());
  fs::create_directory(key() / "x");
  A().sv.Token = "second";
  save();
  std::ifstream again(P.account, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), before);
  EXPECT_EQ(modeOf(P.account), 0600u);
}

TEST_F(SealLinux, ThreadsSealingAtOnceShareOneKey) {
  std::vector<std::string> blobs(8);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < blobs.size(); ++i)
    ts.emplace_back([&, i] { blobs[i] = dpapi("n" + std::to_string(i), true).value_or(""); });
  for (auto& t : ts) t.join();
  for (size_t i = 0; i < blobs.size(); ++i) EXPECT_EQ(dpapi(blobs[i], false), "n" + std::to_string(i));
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(P.local)) left.insert(e.path().filename().string());
  // Every temporary key file is unlinked whichever way `createKey` ends, so only the key itself
  // remains.
  EXPECT_EQ(left, std::set<std::string>{".seal-key"});
}

}  // namespace
}  // namespace heron
