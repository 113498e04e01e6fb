#include "tunnel/setup.h"

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "core/crypto.h"
#include "core/state.h"
#include "platform/svcctl.h"
#include "platform/sys.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace heron {

namespace fs = std::filesystem;

static std::string show(const fs::path& p) { return reinterpret_cast<const char*>(p.u8string().c_str()); }

static Error ioErr(const char* what, const fs::path& p, int err) {
  return Error(std::string(what) + " " + show(p) + ": " + std::generic_category().message(err));
}

static Error noExe() { return Error("couldn\u2019t find the running program\u2019s path"); }

Error copyFile(const fs::path& from, const fs::path& to) {
  fs::path tmp = to;
  tmp += ".new";
#ifdef _WIN32
  std::FILE* in = _wfopen(from.c_str(), L"rb");
  if (!in) return ioErr("open", from, errno);
  std::FILE* out = _wfopen(tmp.c_str(), L"w+b");
  if (!out) {
    Error e = ioErr("open", tmp, errno);
    std::fclose(in);
    return e;
  }
#else
  std::FILE* in = std::fopen(from.c_str(), "rb");
  if (!in) return ioErr("open", from, errno);
  // The copy keeps the source's permission bits, so an installed program
  // stays executable.
  struct stat st {};
  mode_t mode = fstat(fileno(in), &st) == 0 ? (st.st_mode & 0777) : 0666;
  int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  std::FILE* out = fd >= 0 ? fdopen(fd, "w+b") : nullptr;
  if (!out) {
    Error e = ioErr("open", tmp, errno);
    if (fd >= 0) close(fd);
    std::fclose(in);
    return e;
  }
  fchmod(fd, mode);  // an old .new file keeps its mode through O_TRUNC
#endif
  char buf[65536];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, in);
    if (n > 0 && std::fwrite(buf, 1, n, out) != n) {
      Error e = ioErr("write", tmp, errno);
      std::fclose(out);
      std::fclose(in);
      return e;
    }
    if (n < sizeof buf) {
      if (std::ferror(in)) {
        Error e = ioErr("read", from, errno);
        std::fclose(out);
        std::fclose(in);
        return e;
      }
      break;
    }
  }
  // A failed flush on close means the copy is incomplete.
  if (std::fclose(out) != 0) {
    Error e = ioErr("write", tmp, errno);
    std::fclose(in);
    return e;
  }
  std::error_code ec;
  fs::remove(to, ec);
  fs::rename(tmp, to, ec);
  std::fclose(in);
  if (ec) return Error("rename " + show(tmp) + ": " + ec.message());
  return {};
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

  // A running tunnel holds the installed executable open; stop it first.
  if (auto s = (*m)->open(svc::accQueryStatus | svc::accStop)) {
    auto st = (*s)->state();
    if (st && *st != svc::stateStopped) {
      (*s)->stop();
      for (int i = 0; i < 40; i++) {
        auto now = (*s)->state();
        if (!now || *now == svc::stateStopped) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    }
  }

  const auto& P = A().P;
  if (auto e = sys::makeDirs(P.install, 0755)) return e;
  fs::path installed = P.install / svc::installedExe;
  if (auto e = copyFile(*exe, installed)) return Error("copying the app: " + e.msg);
  if (*svc::driverLibrary) {
    if (auto e = copyFile(exe->parent_path() / svc::driverLibrary, P.install / svc::driverLibrary))
      return Error(std::string("copying ") + svc::driverLibrary + ": " + e.msg);
  }
  // The folder itself is made by lockDown, which takes no link in its place for it.
  if (auto e = sys::makeDirs(P.shared.parent_path(), 0755)) return e;
  if (auto e = lockDown(P.shared, svc::folderDescriptor(sid))) return Error("securing the shared folder: " + e.msg);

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
  auto r = svc::runElevated(exe, {"--install", sid}, 120000);
  if (!r) {
    if (r.error().code == svc::errCancelled)
      return Error("you said no to Windows\u2019 permission prompt, so Tarn isn\u2019t set up yet");
    return Error(r.error().text);
  }
  if (!*r || **r == 0) return {};
  std::string detail = sys::readFile(A().P.setupErr).value_or("");
  if (detail.empty()) detail = "code " + std::to_string(int(**r));
  return Error("setup didn\u2019t finish: " + detail);
}

}  // namespace heron
