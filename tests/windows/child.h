#pragma once
// Child processes for the Windows tests.
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace heron::test {

// A child whose standard output and error are collected while it runs. The
// pipe is only read when it has data: a crashed child's debugger may hold it
// open for ever. An empty env block hands down this process's environment.
struct child {
  std::string what;
  HANDLE proc = nullptr;
  HANDLE out = nullptr;
  std::string text;
  DWORD code = 0;

  child(std::string name, const std::filesystem::path& exe, const std::vector<std::wstring>& args,
        const std::wstring& env = {})
      : what(std::move(name)) {
    std::wstring cmd = L"\"" + exe.native() + L"\"";
    for (auto& a : args) cmd += L" " + a;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE wr = nullptr;
    if (!CreatePipe(&out, &wr, &sa, 0)) return;
    SetHandleInformation(out, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = si.hStdError = wr;
    PROCESS_INFORMATION pi{};
    std::wstring block = env;
    std::wstring dir = exe.parent_path().native();
    if (CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
                       block.empty() ? nullptr : block.data(), dir.c_str(), &si, &pi)) {
      CloseHandle(pi.hThread);
      proc = pi.hProcess;
    }
    CloseHandle(wr);
  }
  void pump() {
    char buf[4096];
    DWORD avail = 0, n = 0;
    while (PeekNamedPipe(out, nullptr, 0, nullptr, &avail, nullptr) && avail > 0 &&
           ReadFile(out, buf, avail < sizeof buf ? avail : DWORD(sizeof buf), &n, nullptr) && n > 0)
      text.append(buf, n);
  }
  bool ended() { return !proc || WaitForSingleObject(proc, 0) == WAIT_OBJECT_0; }
  // Waits up to ms for it to end, then kills it.
  void finish(DWORD ms) {
    for (ULONGLONG end = GetTickCount64() + ms; !ended() && GetTickCount64() < end;) {
      pump();
      Sleep(20);
    }
    if (!ended()) {
      TerminateProcess(proc, 99);
      WaitForSingleObject(proc, 5000);
    }
    pump();
    if (proc) GetExitCodeProcess(proc, &code);
  }
  ~child() {
    if (proc && !ended()) TerminateProcess(proc, 99);
    if (proc) CloseHandle(proc);
    if (out) CloseHandle(out);
  }
};

}  // namespace heron::test
