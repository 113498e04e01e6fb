#include "tunnel/setup.h"

#include <gcrypt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <functional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/crypto.h"
#include "core/devsettings.h"
#include "core/state.h"
#include "platform/shell.h"
#include "platform/svcctl.h"
#include "platform/sys.h"
#include "tunnel/svcctl.h"

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>

#include "platform/windows/wide.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/rootdir_linux.h"
#endif

#ifndef HERON_WINTUN_SHA256
#define HERON_WINTUN_SHA256 ""
#endif

namespace heron {

namespace fs = std::filesystem;
using digest = std::array<uint8_t, 32>;

static std::string show(const fs::path& p) { return reinterpret_cast<const char*>(p.u8string().c_str()); }

#ifndef _WIN32
static Error ioErr(const char* what, const fs::path& p, int err) {
  return Error(std::string(what) + " " + show(p) + ": " + std::generic_category().message(err));
}
#else
static Error winErr(const char* what, const fs::path& p, DWORD err = GetLastError()) {
  return Error(std::string(what) + " " + show(p) + ": " + win::errorText(err));
}
#endif

static Error noExe() { return Error("couldn\u2019t find the running program\u2019s path"); }

namespace {

// The driver libraries this build accepts: the SHA-256 digests fixed at build
// time (hex, comma-separated), and any a test adds.
std::vector<digest>& acceptedDrivers() {
  static std::vector<digest> list = [] {
    std::vector<digest> out;
    std::string all = HERON_WINTUN_SHA256;
    if (std::string more = dev::driverDigests(); !more.empty()) all += "," + more;
    size_t i = 0;
    while (i < all.size()) {
      size_t j = all.find(',', i);
      if (j == std::string::npos) j = all.size();
      std::string hex = all.substr(i, j - i);
      digest d{};
      bool ok = hex.size() == 64;
      for (size_t k = 0; ok && k < 32; k++) {
        auto nib = [&](char c) -> int {
          if (c >= '0' && c <= '9') return c - '0';
          if (c >= 'a' && c <= 'f') return c - 'a' + 10;
          if (c >= 'A' && c <= 'F') return c - 'A' + 10;
          return -1;
        };
        int hi = nib(hex[2 * k]), lo = nib(hex[2 * k + 1]);
        ok = hi >= 0 && lo >= 0;
        d[k] = uint8_t(hi * 16 + lo);
      }
      if (ok) out.push_back(d);
      i = j + 1;
    }
    return out;
  }();
  return list;
}

class sha256Sum {
 public:
  sha256Sum() {
    initCrypto();
    if (gcry_md_open(&h_, GCRY_MD_SHA256, 0)) h_ = nullptr;
  }
  ~sha256Sum() {
    if (h_) gcry_md_close(h_);
  }
  sha256Sum(const sha256Sum&) = delete;
  sha256Sum& operator=(const sha256Sum&) = delete;
  explicit operator bool() const { return h_ != nullptr; }
  void add(const char* p, size_t n) { gcry_md_write(h_, p, n); }
  digest done() {
    digest out{};
    const unsigned char* d = gcry_md_read(h_, GCRY_MD_SHA256);
    std::copy(d, d + 32, out.begin());
    return out;
  }

 private:
  gcry_md_hd_t h_ = nullptr;
};

// A file held open for reading. On Windows nobody can write, rename or
// delete it while it is held (it is shared for reading only); on Linux no
// such lock exists, so what matters is the digest of what was read.
class heldFile {
 public:
  heldFile() = default;
  heldFile(heldFile&& o) noexcept : h_(std::exchange(o.h_, bad)), name_(std::move(o.name_)) {}
  heldFile& operator=(heldFile&&) = delete;
  ~heldFile() {
#ifdef _WIN32
    if (h_ != bad) CloseHandle(h_);
#else
    if (h_ != bad) ::close(h_);
#endif
  }
  // Bytes read, 0 at the end; an error names the file.
  std::expected<size_t, Error> read(char* buf, size_t n) {
#ifdef _WIN32
    DWORD got = 0;
    if (!ReadFile(h_, buf, DWORD(n), &got, nullptr)) return std::unexpected(winErr("read", name_));
    return size_t(got);
#else
    for (;;) {
      ssize_t got = ::read(h_, buf, n);
      if (got >= 0) return size_t(got);
      if (errno != EINTR) return std::unexpected(ioErr("read", name_, errno));
    }
#endif
  }
  const fs::path& name() const { return name_; }

#ifdef _WIN32
  using handle = HANDLE;
  static inline const handle bad = INVALID_HANDLE_VALUE;
#else
  using handle = int;
  static constexpr handle bad = -1;
#endif
  heldFile(handle h, fs::path name) : h_(h), name_(std::move(name)) {}
  handle get() const { return h_; }

 private:
  handle h_ = bad;
  fs::path name_;
};

std::expected<heldFile, Error> openHeld(const fs::path& p) {
#ifdef _WIN32
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(winErr("open", p));
  return heldFile(h, p);
#else
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ioErr("open", p, errno));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(Error(show(p) + " isn\u2019t a plain file"));
  }
  return heldFile(fd, p);
#endif
}

#ifdef _WIN32
// Volume and file id: the same pair is the same file.
bool sameFile(HANDLE a, HANDLE b) {
  FILE_ID_INFO x{}, y{};
  if (GetFileInformationByHandleEx(a, FileIdInfo, &x, sizeof x) &&
      GetFileInformationByHandleEx(b, FileIdInfo, &y, sizeof y))
    return x.VolumeSerialNumber == y.VolumeSerialNumber && std::memcmp(&x.FileId, &y.FileId, sizeof x.FileId) == 0;
  BY_HANDLE_FILE_INFORMATION u{}, v{};
  return GetFileInformationByHandle(a, &u) && GetFileInformationByHandle(b, &v) &&
         u.dwVolumeSerialNumber == v.dwVolumeSerialNumber && u.nFileIndexHigh == v.nFileIndexHigh &&
         u.nFileIndexLow == v.nFileIndexLow;
}
#endif

// The file the running program was loaded from, held as above. Windows: the
// loader's path is opened so that it can no longer be renamed or replaced,
// then tied to the image: the file mapped at the program's base address must
// be that very file (same volume and file id). Linux: /proc/self/exe is the
// image itself, and the kernel refuses writers while it runs.
std::expected<heldFile, Error> openRunningImage() {
  auto exe = sys::exePath();
  if (!exe) return std::unexpected(noExe());
#ifdef _WIN32
  auto held = openHeld(*exe);
  if (!held) return held;
  std::wstring mapped(32768, L'\0');
  DWORD n = K32GetMappedFileNameW(GetCurrentProcess(), GetModuleHandleW(nullptr), mapped.data(), DWORD(mapped.size()));
  if (n == 0) return std::unexpected(winErr("find the image of", *exe));
  mapped.resize(n);
  // A kernel name: "\Device\HarddiskVolumeN\…" (Wine: "\??\C:\…").
  std::wstring openable = mapped.rfind(L"\\??\\", 0) == 0 ? L"\\\\?\\" + mapped.substr(4) : L"\\\\?\\GLOBALROOT" + mapped;
  HANDLE img = CreateFileW(openable.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  if (img == INVALID_HANDLE_VALUE) return std::unexpected(winErr("open the image of", *exe));
  bool same = sameFile(held->get(), img);
  CloseHandle(img);
  if (!same) return std::unexpected(Error(show(*exe) + " is no longer the running program; start Tarn again"));
  return held;
#else
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ioErr("open", *exe, errno));
  return heldFile(fd, *exe);
#endif
}

// Copies all of src to to through to+".new" and gives the digest of what was
// read, which is what was written. place, when given, sees that digest and
// may refuse before the copy takes the target's place. Installed files are
// 0755, and root's when we are root, whatever the source's mode and owner.
std::expected<digest, Error> copyFrom(heldFile& src, const fs::path& to,
                                      const std::function<Error(const digest&)>& place = {}) {
  fs::path tmp = to;
  tmp += ".new";
  sha256Sum sum;
  if (!sum) return std::unexpected(Error("SHA-256 isn\u2019t available"));
  // Made afresh: a file, link or hard link planted under the name is removed,
  // never written through.
#ifdef _WIN32
  DeleteFileW(tmp.c_str());
  HANDLE out = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return std::unexpected(winErr("open", tmp));
  auto put = [&](const char* p, size_t n) -> Error {
    DWORD w = 0;
    if (!WriteFile(out, p, DWORD(n), &w, nullptr) || w != n) return winErr("write", tmp);
    return {};
  };
  auto finish = [&]() -> Error {
    Error e;
    if (!FlushFileBuffers(out)) e = winErr("write", tmp);
    CloseHandle(out);
    return e;
  };
#else
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(ioErr("remove", tmp, errno));
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (out < 0) return std::unexpected(ioErr("open", tmp, errno));
  if (geteuid() == 0 && fchown(out, 0, 0) != 0) {
    Error e = ioErr("chown", tmp, errno);
    ::close(out);
    return std::unexpected(e);
  }
  fchmod(out, 0755);
  auto put = [&](const char* p, size_t n) -> Error {
    while (n > 0) {
      ssize_t w = ::write(out, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return ioErr("write", tmp, errno);
      p += w;
      n -= size_t(w);
    }
    return {};
  };
  auto finish = [&]() -> Error {
    Error e;
    if (fsync(out) != 0) e = ioErr("write", tmp, errno);
    if (::close(out) != 0 && !e) e = ioErr("write", tmp, errno);
    return e;
  };
#endif
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto n = src.read(buf.data(), buf.size());
    if (!n) {
      finish();
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    sum.add(buf.data(), *n);
    if (auto e = put(buf.data(), *n)) {
      finish();
      return std::unexpected(e);
    }
  }
  if (auto e = finish()) return std::unexpected(e);
  digest d = sum.done();
  if (place) {
    Error e = place(d);
    if (!e && fileHash(tmp) != d) e = Error(show(tmp) + " changed while it was written");
    if (e) {
      sys::removeFile(tmp);
      return std::unexpected(e);
    }
  }
  std::error_code ec;
#ifdef _WIN32
  // A target that cannot be deleted (a running service's program) makes the
  // rename fail too.
  fs::remove(to, ec);
#endif
  fs::rename(tmp, to, ec);
  if (ec) return std::unexpected(Error("rename " + show(tmp) + ": " + ec.message()));
  return d;
}

bool accepted(const digest& d) {
  for (auto& a : acceptedDrivers())
    if (a == d) return true;
  return false;
}

// What was installed is what was read; checked again right before the
// service is pointed at it.
Error checkInstalled(const fs::path& p, const digest& want) {
  if (fileHash(p) != want) return Error(show(p) + " isn\u2019t the copy that was made; run the set-up again");
  return {};
}

// What a person can do about a missing or refused driver library: the
// package this program came in brings the right one.
constexpr const char* kDriverWanted = "Tarn accepts only the official Wintun 0.14.1 build of wintun.dll for amd64";
constexpr const char* kDriverFix = "Download Tarn again, which brings that file, and keep it beside HeronVPN.exe.";

// The driver library, copied only when its digest is one this build
// accepts; gives that digest.
std::expected<digest, Error> copyDriver(const fs::path& from, const fs::path& to) {
  auto src = openHeld(from);
  if (!src) {
    if (!sys::exists(from))
      return std::unexpected(Error("there is no " + show(from.filename()) + " in " + show(from.parent_path()) +
                                   ", the folder HeronVPN.exe was started from, where it must be. " + kDriverWanted +
                                   ". " + kDriverFix));
    return std::unexpected(src.error());
  }
  auto d = copyFrom(*src, to, [&](const digest& got) -> Error {
    if (!accepted(got))
      return Error(show(from) + " isn\u2019t a copy Tarn can use: " + kDriverWanted + ". " + kDriverFix);
    return {};
  });
  if (!d) return d;
  if (auto e = checkInstalled(to, *d)) return std::unexpected(e);
  return d;
}

// The set-up's message for the dashboard; longer is not one of ours.
constexpr size_t kSetupErrLimit = 16 * 1024;

// How long the set-up waits for a stopped service's process to end.
constexpr unsigned kProcessEndMs = 10000;

#ifdef _WIN32
// The service's process, held from while it runs, so that its id cannot name
// another process by the time it is waited on.
class serviceProcess {
 public:
  serviceProcess() {
    SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE s = m ? OpenServiceW(m, win::widen(svc::serviceName).c_str(), SERVICE_QUERY_STATUS) : nullptr;
    auto running = [s]() -> DWORD {
      SERVICE_STATUS_PROCESS st{};
      DWORD n = 0;
      if (!s || !QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &n) ||
          st.dwCurrentState == SERVICE_STOPPED)
        return 0;
      return st.dwProcessId;
    };
    FILETIME asked{};
    GetSystemTimeAsFileTime(&asked);
    if (DWORD id = running(); id != 0) {
      h_ = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
      // Made after the question: the service's process had ended and its id was handed on.
      FILETIME made{}, end{}, kernel{}, user{};
      if (h_ && (!GetProcessTimes(h_, &made, &end, &kernel, &user) || CompareFileTime(&made, &asked) > 0)) {
        CloseHandle(h_);
        h_ = nullptr;
      }
    }
    if (s) CloseServiceHandle(s);
    if (m) CloseServiceHandle(m);
  }
  ~serviceProcess() {
    if (h_) CloseHandle(h_);
  }
  serviceProcess(const serviceProcess&) = delete;
  serviceProcess& operator=(const serviceProcess&) = delete;
  // Whether it ended within ms; true when none could be held, and then the
  // copy itself fails on a program still mapped.
  bool ended(unsigned ms) { return !h_ || WaitForSingleObject(h_, ms) == WAIT_OBJECT_0; }

 private:
  HANDLE h_ = nullptr;
};
#else
// The program is replaced by a rename, which a process still running it does not hinder.
struct serviceProcess {
  bool ended(unsigned) { return true; }
};
#endif

}  // namespace

void acceptDriverForTests(const digest& d) { acceptedDrivers().push_back(d); }

Error copyFile(const fs::path& from, const fs::path& to) {
  auto src = openHeld(from);
  if (!src) return src.error();
  auto d = copyFrom(*src, to);
  return d ? Error() : d.error();
}

Error copyDriverLibrary(const fs::path& from, const fs::path& to) {
  auto d = copyDriver(from, to);
  return d ? Error() : d.error();
}

Error lockDown(const fs::path& path, const std::string& descriptor) {
  if (auto e = svc::lockDown(path, descriptor)) return Error(e.text);
  return {};
}

Error install(const std::string& sid) {
  if (!svc::validAccount(sid)) return Error("bad account id");
  auto exe = sys::exePath();
  if (!exe) return noExe();
  auto m = svc::connect(true);
  if (!m) return Error(m.error().text);

  // A running tunnel has the installed program mapped; it goes first. A
  // service reports stopped before its process has ended, so the update
  // waits for the process too, and goes no further while it lives.
  if (auto s = (*m)->open(svc::accQueryStatus)) {
    auto st = (*s)->state();
    if (st && *st != svc::stateStopped) {
      serviceProcess old;
      if (auto e = stopService()) return Error("stopping the running tunnel: " + e.msg);
      if (!old.ended(kProcessEndMs))
        return Error("the Tarn Tunnel service stopped, but its program was still running " +
                     std::to_string(kProcessEndMs / 1000) + " seconds later; restart Windows, then open Tarn again");
    }
  }

  const auto& P = A().P;
  if (auto e = sys::makeDirs(P.install, 0755)) return e;
#ifndef _WIN32
  // Root runs what lies here: a folder others could change is refused, not used.
  if (auto dir = sys::openRootDir(P.install); !dir) return Error(dir.error());
#endif
  fs::path installed = P.install / svc::installedExe;
  auto image = openRunningImage();
  if (!image) return Error("copying the app: " + image.error().msg);
  auto appDigest = copyFrom(*image, installed);
  if (!appDigest) return Error("copying the app: " + appDigest.error().msg);
  std::optional<digest> driverDigest;
  fs::path driver = P.install / svc::driverLibrary;
  if (*svc::driverLibrary) {
    // The folder we were started from is the user's: only a library this
    // build knows may go where the system's service will load it.
    auto d = copyDriver(exe->parent_path() / svc::driverLibrary, driver);
    if (!d) return Error(std::string("copying ") + svc::driverLibrary + ": " + d.error().msg);
    driverDigest = *d;
  }
  // The folder itself is made by lockDown, which takes no link in its place for it.
  if (auto e = sys::makeDirs(P.shared.parent_path(), 0755)) return e;
  if (auto e = lockDown(P.shared, svc::folderDescriptor(sid))) return Error("securing the shared folder: " + e.msg);

  if (auto e = checkInstalled(installed, *appDigest)) return Error("checking the installed app: " + e.msg);
  if (driverDigest)
    if (auto e = checkInstalled(driver, *driverDigest))
      return Error(std::string("checking the installed ") + svc::driverLibrary + ": " + e.msg);
  std::unique_ptr<svc::service> s;
  if (auto open = (*m)->open(svc::accAll)) {
    s = std::move(*open);
    if (auto e = s->configure(installed)) return Error("registering the service: " + e.text);
  } else {
    auto made = (*m)->create(installed);
    if (!made) return Error("registering the service: " + made.error().text);
    s = std::move(*made);
  }
  auto a = s->allow(svc::serviceDescriptor(sid));
  if (a.err) return a.parsing ? Error(a.err.text) : Error("allowing your account to use the service: " + a.err.text);
  return {};
}

std::string mySID() { return svc::currentAccount(); }

bool setupNeeded() {
  auto m = svc::connect(false);
  if (!m) return true;
  if (!(*m)->open(svc::accQueryStatus)) return true;
  auto exe = sys::exePath();
  if (!exe) return true;
  auto mine = fileHash(*exe);
  auto theirs = fileHash(A().P.install / svc::installedExe);
  return !(mine && theirs && *mine == *theirs);
}

Error runSetup() {
  auto exe = sys::exePath();
  if (!exe) return noExe();
  return runSetup(*exe);
}

Error runSetup(const fs::path& exe) {
  std::string sid = mySID();
  if (sid.empty()) return Error("couldn\u2019t read your Windows account");
  const fs::path& errFile = A().P.setupErr;
  auto u = errFile.filename().u8string();
  const std::string errName(u.begin(), u.end());
  // A message left from an earlier run is not this run's; one we may not
  // remove (another account's, in a sticky /tmp) fails the owner check below.
  if (auto dir = sys::folder::open(errFile.parent_path())) dir->remove(errName);
  auto r = svc::runElevated(exe, {"--install", sid}, 120000);
  if (!r) {
    if (r.error().code == svc::errCancelled)
      return Error("you said no to Windows\u2019 permission prompt, so Tarn isn\u2019t set up yet");
    return Error(r.error().text);
  }
  if (!*r || **r == 0) return {};
  // The temporary folder is the user's, and anyone may write /tmp: the
  // message is read only from a plain file there that the elevated set-up
  // wrote, never through a link or from a FIFO that would hold us, and only
  // a message's worth of it.
  std::string detail;
  if (auto dir = sys::folder::open(errFile.parent_path()))
    detail = dir->read(errName, kSetupErrLimit, sys::folder::writer::system).value_or("");
  if (detail.empty()) detail = "code " + std::to_string(int(**r));
  return Error("setup didn\u2019t finish: " + detail);
}

}  // namespace heron

namespace heron {

Error removeLeftovers() {
  auto& p = A().P;
  std::string failed;
  // The Run value of whoever runs this (the installer runs it as the user too).
  if (Error e = shell::setStartEntry(std::nullopt)) failed += " the start entry: " + e.msg + ";";
  // The tunnel's files in the shared folder, each removed as itself.
  if (auto shared = sys::folder::open(p.shared)) {
    for (const fs::path& f : {p.spec, p.beat, p.stop}) {
      auto u = f.filename().u8string();
      std::string name(u.begin(), u.end());
      shared->remove(name);
      shared->remove(name + ".tmp");
    }
  }
  std::error_code ec;
  fs::remove(p.shared, ec);  // only when nothing else is left in it
  // The set-up's install folder: the service's copy and its driver library.
  if (auto dir = sys::folder::open(p.install)) {
    dir->remove(svc::installedExe);
    if (*svc::driverLibrary) dir->remove(svc::driverLibrary);
#ifndef _WIN32
    // The registration is the service here (Windows keeps it in the service manager).
    dir->remove("service.json");
    dir->remove("service.json.tmp");
#endif
  }
  // The web engine's data beside the installed program, made when its folder
  // was writable (only administrators can write there). Windows only: the
  // Linux window keeps nothing there, and root running a copy from a folder
  // of the user's would otherwise delete a tree the user may swap under it.
#ifdef _WIN32
  if (auto self = sys::exePath()) {
    fs::path data = *self;
    data += ".WebView2";
    if (fs::is_directory(fs::symlink_status(data, ec))) fs::remove_all(data, ec);
  }
#endif
  if (fs::exists(p.install, ec) && !fs::remove(p.install, ec) && ec)
    failed += " the install folder: " + ec.message() + ";";
  if (!failed.empty()) return Error("removing what the app left:" + failed);
  return {};
}

}  // namespace heron
