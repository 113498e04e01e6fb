// The folder seam and the shared folder's lock-down on Linux, against links,
// files and folders planted where root works.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/svcctl.h"
#include "platform/sys.h"
#include "support/asuser.h"
#include "support/tempenv.h"
#include "tunnel/beat.h"

namespace heron {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link reports on itself; a failed call is recorded as a test failure and the
// zeroed stat is returned.
struct stat statOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st;
}

TEST(SysFolder, NamedEntriesAreNeverFollowed) {
  test::tempProfile tp;
  fs::path dir = tp.root / "d", target = tp.root / "target";
  fs::create_directory(dir);
  ASSERT_FALSE(sys::writeFile(target, "keep", 0600));
  auto f = sys::folder::open(dir);
  ASSERT_TRUE(f) << f.error().msg;

  ASSERT_EQ(symlink(target.c_str(), (dir / "a").c_str()), 0);
  EXPECT_TRUE(f->has("a"));
  // create refuses the name because the link already holds it; the target's content and mode are
  // checked at the end.
  EXPECT_TRUE(f->create("a", "x", 0644)) << "an existing link is not written through";
  EXPECT_TRUE(f->remove("a"));
  EXPECT_FALSE(f->has("a"));
  ASSERT_EQ(symlink("/nonexistent", (dir / "dangling").c_str()), 0);
  EXPECT_TRUE(f->has("dangling")) << "a dangling link is an entry too";

  ASSERT_EQ(symlink(target.c_str(), (dir / "b.tmp").c_str()), 0);
  // The link planted at the side name is removed rather than written through; the new content
  // lands in b and no side entry remains.
  ASSERT_FALSE(f->replace("b", "new", ".tmp", 0640));
  EXPECT_EQ(sys::readFile(dir / "b"), "new");
  EXPECT_FALSE(fs::exists(dir / "b.tmp"));

  fs::create_directory(dir / "sub");
  EXPECT_FALSE(f->has("sub"));
  EXPECT_FALSE(f->remove("sub"));
  // Each of these fails validName, so neither has nor create touches anything, not even the target
  // that ../target would reach.
  for (const char* bad : {"", ".", "..", "../target", "sub/x"}) {
    EXPECT_FALSE(f->has(bad)) << bad;
    EXPECT_TRUE(f->create(bad, "x", 0644)) << bad;
  }

  ASSERT_FALSE(f->create("made", "hello", 0644));
  // The mode is exactly 0644 because create sets it with fchmod instead of relying on the umasked
  // creation mode.
  EXPECT_EQ(statOf(dir / "made").st_mode & 07777, 0644u);
  EXPECT_EQ(sys::readFile(target), "keep");
  EXPECT_EQ(statOf(target).st_mode & 07777, 0600u);

  // The folder itself must not be a link or a file.
  ASSERT_EQ(symlink(dir.c_str(), (tp.root / "dirlink").c_str()), 0);
  // The last component is opened with O_NOFOLLOW, so a link to a real folder is refused just like
  // a file or a missing path.
  EXPECT_FALSE(sys::folder::open(tp.root / "dirlink"));
  EXPECT_FALSE(sys::folder::open(target));
  EXPECT_FALSE(sys::folder::open(tp.root / "missing"));
}

TEST(SysFolder, TakeReadsAndConsumesOnlyWhatItChecked) {
  test::tempProfile tp;
  fs::path dir = tp.root / "d";
  fs::create_directory(dir);
  auto f = sys::folder::open(dir);
  ASSERT_TRUE(f);
  std::string me = std::to_string(getuid());
  using why = sys::folder::refused;
  // Gives no value when take succeeds and the refusal reason otherwise; the limit defaults to 100
  // bytes.
  auto refusal = [&](const char* name, const std::string& owner, size_t limit = 100) {
    auto r = f->take(name, owner, limit);
    return r ? std::optional<why>() : std::optional<why>(r.error().why);
  };

  ASSERT_FALSE(sys::writeFile(dir / "ok", "0123456789", 0600));
  // "x" is not a decimal id and the empty string fails too; both are counted as foreign, like a
  // real other account.
  EXPECT_EQ(refusal("ok", "x"), why::foreign);
  EXPECT_EQ(refusal("ok", ""), why::foreign);
  EXPECT_EQ(refusal("ok", std::to_string(getuid() + 1)), why::foreign);
  EXPECT_TRUE(fs::exists(dir / "ok")) << "refused files stay";
  // A limit equal to the 10-byte size is accepted; the successful take removes the file, so the
  // next call finds it missing.
  auto got = f->take("ok", me, 10);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "0123456789");
  EXPECT_FALSE(fs::exists(dir / "ok"));
  EXPECT_EQ(refusal("ok", me), why::missing);

  fs::create_directory(dir / "sub");
  EXPECT_EQ(refusal("sub", me), why::notPlain);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The FIFO is refused from its lstat before any open, so this cannot hang.
  EXPECT_EQ(refusal("fifo", me), why::notPlain);

  // Too large: the owner's own file goes all the same (it may hold a key);
  // one that is not theirs alone stays.
  ASSERT_FALSE(sys::writeFile(dir / "big", "0123456789", 0600));
  // 10 bytes against a limit of 9: the owner's file is refused and removed.
  EXPECT_EQ(refusal("big", me, 9), why::tooLarge);
  EXPECT_FALSE(fs::exists(dir / "big"));
  ASSERT_FALSE(sys::writeFile(dir / "big", "0123456789", 0600));
  fs::create_hard_link(dir / "big", dir / "big2");
  // With a second hard link the refusal is linked whatever the owner, since the link count is
  // checked before ownership; once the extra link is gone, the wrong owner gives foreign and the
  // file stays.
  EXPECT_EQ(refusal("big", me, 9), why::linked);
  EXPECT_EQ(refusal("big", std::to_string(getuid() + 1), 9), why::linked);
  fs::remove(dir / "big2");
  EXPECT_EQ(refusal("big", std::to_string(getuid() + 1), 9), why::foreign);
  EXPECT_TRUE(fs::exists(dir / "big"));
}

TEST(SysFolder, ReadTakesOnlyAPlainFileOfBoundedSize) {
  test::tempProfile tp;
  fs::path dir = tp.root / "d";
  fs::create_directory(dir);
  ASSERT_FALSE(sys::writeFile(tp.root / "secret", "root's", 0600));
  ASSERT_FALSE(sys::writeFile(dir / "plain", "12345", 0600));
  ASSERT_EQ(symlink((tp.root / "secret").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "sub");
  ASSERT_FALSE(sys::writeFile(dir / "others", "planted", 0644));
  // Root is required to hand the file to id 65534; running as root also makes every other file
  // here root-owned, which is why plain passes the system check.
  ASSERT_EQ(chown((dir / "others").c_str(), 65534, 0), 0) << "needs root";
  auto f = sys::folder::open(dir);
  ASSERT_TRUE(f);
  using w = sys::folder::writer;
  struct Case {
    const char* name;
    size_t limit;
    w by;
    std::optional<std::string> want;
  } cases[] = {
      {"plain", 5, w::anyone, "12345"},       {"plain", 4, w::anyone, std::nullopt},
      {"link", 100, w::anyone, std::nullopt}, {"fifo", 100, w::anyone, std::nullopt},
      {"sub", 100, w::anyone, std::nullopt},  {"missing", 100, w::anyone, std::nullopt},
      {"../secret", 100, w::anyone, std::nullopt},
      {"others", 100, w::anyone, "planted"},  {"others", 100, w::system, std::nullopt},
      {"plain", 5, w::system, "12345"},       {"link", 100, w::system, std::nullopt},
  };
  // plain reads at limit 5 but not at 4; the link, FIFO, folder, missing and ../ names never read;
  // others reads for anyone but not as system, because it is not root-owned.
  for (auto& c : cases)
    EXPECT_EQ(f->read(c.name, c.limit, c.by), c.want) << c.name << " limit " << c.limit << " system " << (c.by == w::system);
  EXPECT_TRUE(fs::exists(dir / "plain")) << "a read leaves the file";
}

TEST(SysFolder, WholePathFollowsNoLinkOnTheWay) {
  test::tempProfile tp;
  fs::path real = tp.root / "real", victim = tp.root / "victim";
  fs::create_directories(real / "sub");
  fs::create_directories(victim / "sub");
  ASSERT_EQ(symlink(victim.c_str(), (real / "lnk").c_str()), 0);
  struct Case {
    fs::path dir;
    bool opens;
  } cases[] = {
      {real / "sub", true},          {real / "." / "sub", true},      {real / "lnk" / "sub", false},
      {real / "lnk" / ".", false},   {real / "lnk", false},           {real / "sub" / ".." / "lnk" / "sub", false},
      {real / "sub" / "..", false},  {"relative/sub", false},         {real / "missing", false},
  };
  // Each folder that opens must be usable, so a file is made and removed in it. Every case with
  // lnk, a .. component or a relative path must fail, even sub/.. that would resolve back to real.
  for (auto& c : cases) {
    auto f = sys::folder::openWhole(c.dir);
    EXPECT_EQ(bool(f), c.opens) << c.dir << (f ? "" : ": " + f.error().msg);
    if (f) {
      EXPECT_FALSE(f->create("made", "x", 0600));
      EXPECT_TRUE(f->remove("made"));
    }
  }
  // Nothing reached victim through the link.
  EXPECT_TRUE(fs::is_empty(victim / "sub"));

  // Made on the way when asked, never through a link.
  EXPECT_TRUE(sys::folder::openWhole(real / "new" / "deeper", true));
  EXPECT_TRUE(fs::is_directory(real / "new" / "deeper"));
  EXPECT_FALSE(sys::folder::openWhole(real / "lnk" / "new", true));
  EXPECT_FALSE(fs::exists(victim / "new"));
}

// The set-up's rules for the shared folder (root only: it sets owners).
TEST(SysFolder, LockDownTakesNoLinkOrFileForTheFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  test::tempProfile tp;
  fs::path shared = tp.root / "pd" / "HeronVPN", elsewhere = tp.root / "elsewhere";
  fs::create_directories(shared.parent_path());
  fs::create_directory(elsewhere);
  ASSERT_EQ(chmod(elsewhere.c_str(), 0711), 0);
  ASSERT_FALSE(sys::writeFile(tp.root / "file", "keep", 0600));
  // The descriptor built from id "0" serves every case below.
  const std::string desc = svc::folderDescriptor("0");

  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"nothing there", [] {}},
      {"link to a folder", [&] { ASSERT_EQ(symlink(elsewhere.c_str(), shared.c_str()), 0); }},
      {"link to a file", [&] { ASSERT_EQ(symlink((tp.root / "file").c_str(), shared.c_str()), 0); }},
      {"dangling link", [&] { ASSERT_EQ(symlink("/nonexistent", shared.c_str()), 0); }},
      {"a file", [&] { ASSERT_FALSE(sys::writeFile(shared, "x", 0666)); }},
      {"another account's folder",
       [&] {
         fs::create_directory(shared);
         ASSERT_EQ(chown(shared.c_str(), 4242, 4242), 0);
         ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // remove_all on a link removes the link, not what it points to, so each case starts with
    // nothing at shared and elsewhere stays intact.
    fs::remove_all(shared, ec);
    c.plant();
    auto e = svc::lockDown(shared, desc);
    ASSERT_FALSE(e) << e.text;
    // Whatever was planted, the result must be a real folder owned by root, group 0, mode 0770,
    // while the folder and file that links pointed at keep their owner, mode and content.
    struct stat st = statOf(shared);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0770u);
    EXPECT_EQ(st.st_gid, 0u);
    struct stat other = statOf(elsewhere);
    EXPECT_EQ(other.st_mode & 07777, 0711u);
    EXPECT_EQ(other.st_uid, 0u);
    EXPECT_EQ(sys::readFile(tp.root / "file"), "keep");
    EXPECT_EQ(statOf(tp.root / "file").st_mode & 07777, 0600u);
  }
}

// What each account can do in the shared folder: list, read the heartbeat,
// write it, make the stop marker.
std::string whatCanBeDone(const fs::path& shared) {
  // Runs four probes and records each as its word, or the word with a leading minus when it fails:
  // open the folder for listing, open tunnel.json for reading and for writing, create stop
  // exclusively.
  std::string out;
  DIR* d = opendir(shared.c_str());
  out += d ? "list " : "-list ";
  if (d) closedir(d);
  int r = open((shared / "tunnel.json").c_str(), O_RDONLY | O_NOFOLLOW);
  out += r >= 0 ? "read " : "-read ";
  if (r >= 0) close(r);
  int w = open((shared / "tunnel.json").c_str(), O_WRONLY | O_NOFOLLOW);
  out += w >= 0 ? "write " : "-write ";
  if (w >= 0) close(w);
  int s = open((shared / "stop").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  out += s >= 0 ? "stop" : "-stop";
  // The stop file is removed at once so the next account's probe can create it afresh.
  if (s >= 0) {
    close(s);
    unlink((shared / "stop").c_str());
  }
  return out;
}

// Only the allowed account gets in: not the other accounts of its primary
// group (nogroup is also _apt's and sync's), and a folder of the older kind
// (group-owned, setgid, files of that group inside) comes out the same.
TEST(SysFolder, LockDownLetsInTheAllowedAccountAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  test::tempProfile tp;
  fs::path shared = tp.root / "pd" / "HeronVPN";
  fs::create_directories(shared.parent_path());
  // Lets other accounts pass through the test root; without search permission there, every probe
  // would fail whatever the shared folder's own rules.
  ASSERT_EQ(chmod(tp.root.c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"fresh", [] {}},
      {"older set-up's folder",
       [&] {
         // Planted with group 65534, the setgid bit and files of that group, among them a side
         // file writable by account 42.
         fs::create_directory(shared);
         ASSERT_EQ(chown(shared.c_str(), 0, 65534), 0);
         ASSERT_EQ(chmod(shared.c_str(), 02770), 0);
         ASSERT_FALSE(sys::writeFile(shared / "tunnel.json", "{}", 0640));
         ASSERT_EQ(chown((shared / "tunnel.json").c_str(), 0, 65534), 0);
         ASSERT_FALSE(sys::writeFile(shared / "tunnel-spec.json.tmp", "{}", 0660));
         ASSERT_EQ(chown((shared / "tunnel-spec.json.tmp").c_str(), 42, 65534), 0);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(shared, ec);
    c.plant();
    auto e = svc::lockDown(shared, svc::folderDescriptor("65534"));
    ASSERT_FALSE(e) << e.text;
    EXPECT_FALSE(fs::exists(shared / "tunnel-spec.json.tmp")) << "what the old group could reach is gone";
    // The service's heartbeat, as it writes it.
    auto dir = sys::folder::open(shared);
    ASSERT_TRUE(dir);
    writeBeat(beat{.PID = 1, .Beat = 2}, *dir);
    // Account 65534 may list, read the heartbeat and make the stop file, but not write the
    // heartbeat; account 42, though in group 65534, and account 4242 get nothing.
    EXPECT_EQ(test::inChildAs(65534, 65534, [&] { return whatCanBeDone(shared); }), "list read -write stop");
    EXPECT_EQ(test::inChildAs(42, 65534, [&] { return whatCanBeDone(shared); }), "-list -read -write -stop");
    EXPECT_EQ(test::inChildAs(4242, 4242, [&] { return whatCanBeDone(shared); }), "-list -read -write -stop");
    // And the allowed account reads it the way the dashboard does.
    EXPECT_EQ(test::inChildAs(65534, 65534, [&] { return std::to_string(readBeatAt(shared / "tunnel.json", 2).first.PID); }),
              "1");
  }
}

// A replace that cannot finish leaves the old file whole and nothing beside
// it: a disk that fills up (a file size limit stands in for it, in a child so
// the limit stays there) and a target that cannot be replaced.
TEST(SysFiles, FailedAtomicReplaceLeavesNothingBehind) {
  test::tempProfile tp;
  const fs::path dir = tp.root / "local", file = dir / "account.dat";
  fs::create_directory(dir);
  ASSERT_FALSE(sys::writeFileAtomic(file, "saved before", 0600, ".tmp-1"));

  // The child's result comes back through a pipe as one byte: f for a reported failure, w for a
  // reported success.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Ignoring SIGXFSZ makes a write past the file size limit fail with EFBIG instead of killing
    // the child; 64 KiB against a 4096-byte limit must fail.
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    Error e = sys::writeFileAtomic(file, std::string(64 * 1024, 'x'), 0600, ".tmp-2");
    char r = e ? 'f' : 'w';
    (void)!write(p[1], &r, 1);
    // _exit skips the exit handlers, so the test framework does not tear down a second time in the
    // child.
    _exit(0);
  }
  close(p[1]);
  char r = 0;
  (void)!read(p[0], &r, 1);
  close(p[0]);
  waitpid(pid, nullptr, 0);
  // If the child dies before writing, r stays 0 and this fails too.
  EXPECT_EQ(r, 'f') << "a write past the limit was reported as done";

  fs::create_directory(dir / "taken");
  fs::create_directory(dir / "taken" / "inside");
  // Renaming a file over a non-empty folder fails, so writeFileAtomic must report an error and
  // remove its side file.
  EXPECT_TRUE(sys::writeFileAtomic(dir / "taken", "x", 0600, ".tmp-3")) << "a folder is not replaced by a file";

  EXPECT_EQ(sys::readFile(file).value_or(""), "saved before");
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // Only the original file and the folder remain: neither .tmp-2 nor .tmp-3 was left, and
  // account.dat still holds its first content.
  EXPECT_EQ(left, (std::vector<std::string>{"account.dat", "taken"}));
}

}  // namespace
}  // namespace heron
