#include "platform/sys.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/windows/wide.h"

namespace heron::sys {

namespace {

// Quotes one argument so CommandLineToArgvW and the C runtime read it back
// unchanged: backslashes count only before a quote or the closing quote.
void appendArg(std::wstring& cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') cmd.append(slashes * 2 + 1, L'\\');
    else cmd.append(slashes, L'\\');
    slashes = 0;
    cmd += c;
  }
  cmd.append(slashes * 2, L'\\');
  cmd += L'"';
}

std::wstring commandLine(const std::wstring& app, const std::vector<std::string>& args) {
  std::wstring cmd;
  appendArg(cmd, app);
  for (auto& a : args) {
    cmd += L' ';
    appendArg(cmd, win::widen(a));
  }
  return cmd;
}

// Every start holds this shared, from CreateProcessW until the child is tied
// to its job and running; endProcess takes it exclusively first. A process
// ending in between leaves a child behind that nothing will end, and under
// Wine one that stays suspended for ever (Wine resumes the new thread at the
// end of CreateProcessW).
SRWLOCK starting = SRWLOCK_INIT;
std::atomic<bool> ending{false};

class startTurn {
 public:
  startTurn() { AcquireSRWLockShared(&starting); }
  ~startTurn() { ReleaseSRWLockShared(&starting); }
  startTurn(const startTurn&) = delete;
  startTurn& operator=(const startTurn&) = delete;
  // No new child once the process has begun to end.
  bool open() const { return !ending.load(); }
};

struct handle {
  HANDLE h = nullptr;
  explicit handle(HANDLE v = nullptr) : h(v) {}
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
  ~handle() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// A job that ends every process in it when its last handle closes, which is
// at the latest when this process ends, however it ends.
HANDLE killOnCloseJob() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

}  // namespace

void endProcess(int code) {
  ending = true;
  // A start that is stuck inside CreateProcessW must not keep us alive.
  for (ULONGLONG until = GetTickCount64() + 5000; !TryAcquireSRWLockExclusive(&starting) && GetTickCount64() < until;)
    Sleep(10);
  std::fflush(nullptr);
  // Not ExitProcess (std::exit, std::_Exit): it stops the other threads
  // wherever they are and then runs every DLL's detach, which waits for ever
  // on a lock a stopped thread held (seen under Wine as a dashboard that never
  // ends). TerminateProcess runs no code of ours or of the DLLs; the jobs'
  // handles close with the process and take its children along.
  TerminateProcess(GetCurrentProcess(), UINT(code));
  std::_Exit(code);
}

bool startDetached(const fs::path& exe, const std::vector<std::string>& args) {
  std::wstring app = exe.wstring();
  std::wstring cmd = commandLine(app, args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  // No handles are inherited, so the child holds none of our files or pipes.
  // It is meant to outlive us (the companion, the dashboard, the browser that
  // rundll32 hands an address to), so it is tied to no job.
  startTurn turn;
  if (!turn.open()) return false;
  if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

std::optional<std::string> runCapture(const fs::path& exe, const std::vector<std::string>& args, int timeoutMs) {
  std::wstring app = exe.wstring();
  std::wstring cmd = commandLine(app, args);
  // The child gets exactly two handles, the pipe's write end and the null
  // device, through a handle list; without one it would inherit every
  // inheritable handle this process holds, so no list means no child.
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  if (attrSize == 0) return std::nullopt;
  std::vector<char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) return std::nullopt;
  struct attrList {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~attrList() { DeleteProcThreadAttributeList(a); }
  } attrOwner{attrs};

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return std::nullopt;
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE null = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                            OPEN_EXISTING, 0, nullptr);
  HANDLE pass[2] = {writeEnd, null};
  SIZE_T passSize = null == INVALID_HANDLE_VALUE ? sizeof(HANDLE) : sizeof pass;
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, pass, passSize, nullptr, nullptr)) {
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
    if (null != INVALID_HANDLE_VALUE) CloseHandle(null);
    return std::nullopt;
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = null;
  si.StartupInfo.hStdOutput = writeEnd;
  si.StartupInfo.hStdError = null;
  si.lpAttributeList = attrs;
  // The child and whatever it starts run in a job of their own: at the limit
  // the whole tree is ended, and whatever is left when the child ends (a
  // program it started, which may hold the pipe) goes with the job's handle.
  // It is tied before it runs: started suspended, assigned, resumed.
  handle job(killOnCloseJob());
  if (!job.h) {
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
    if (null != INVALID_HANDLE_VALUE) CloseHandle(null);
    return std::nullopt;
  }
  DWORD flags = CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED;
  PROCESS_INFORMATION pi{};
  const wchar_t* appName = exe.has_parent_path() ? app.c_str() : nullptr;
  bool started = false;
  {
    startTurn turn;
    if (turn.open() &&
        CreateProcessW(appName, cmd.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si.StartupInfo, &pi)) {
      if (AssignProcessToJobObject(job.h, pi.hProcess) && ResumeThread(pi.hThread) != DWORD(-1)) {
        started = true;
      } else {
        TerminateProcess(pi.hProcess, 1);
        CloseHandle(pi.hProcess);
      }
      CloseHandle(pi.hThread);
    }
  }
  CloseHandle(writeEnd);
  if (null != INVALID_HANDLE_VALUE) CloseHandle(null);
  if (!started) {
    CloseHandle(readEnd);
    return std::nullopt;
  }

  // The pipe is drained while the process runs, so a full pipe never stalls
  // it; once it has ended, what is left is read and nothing more is awaited.
  std::string text;
  char buf[4096];
  ULONGLONG deadline = GetTickCount64() + ULONGLONG(timeoutMs);
  bool late = false;
  auto drain = [&] {
    DWORD avail = 0, n = 0;
    while (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &avail, nullptr) && avail > 0 &&
           ReadFile(readEnd, buf, avail < sizeof buf ? avail : DWORD(sizeof buf), &n, nullptr) && n > 0)
      text.append(buf, n);
  };
  for (;;) {
    drain();
    if (WaitForSingleObject(pi.hProcess, 10) == WAIT_OBJECT_0) {
      drain();
      break;
    }
    if (GetTickCount64() >= deadline) {
      late = true;
      TerminateJobObject(job.h, 1);
      WaitForSingleObject(pi.hProcess, 5000);
      break;
    }
  }
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(readEnd);
  if (late || code != 0) return std::nullopt;
  return text;
}

wifiReport wifiReporter() {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  fs::path netsh = (n > 0 && n < MAX_PATH) ? fs::path(std::wstring(dir, n)) / L"netsh.exe" : fs::path(L"netsh.exe");
  // netsh writes in its console's code page: with the window-less console it
  // is given, the system's OEM code page.
  return {netsh, {"wlan", "show", "interfaces"}, R"(^\s*SSID\s*:\s*(.+?)\s*$)",
          [](const std::string& bytes) { return win::fromCodePage(bytes, GetOEMCP()); }};
}

}  // namespace heron::sys
