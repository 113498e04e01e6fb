#pragma once
// Child processes for the Windows tests.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace heron::test {

struct childOptions {
  DWORD flags = CREATE_NO_WINDOW;
  bool inExeFolder = true;  // else it starts in this process's folder
};

// A child whose standard output and error are collected while it runs. The
// pipe is only read when it has data and never awaited once the child has
// ended: a program it started, or a crashed child's debugger, may hold it
// open for ever. The child and all it starts run in a job of their own, so a
// limit ends the whole tree and nothing outlives the test. An empty env block
// hands down this process's environment.
struct child {
  std::string what;
  HANDLE proc = nullptr;
  HANDLE job = nullptr;
  HANDLE out = nullptr;
  std::string text;
  DWORD code = 0;

  child(std::string name, const std::filesystem::path& exe, const std::vector<std::wstring>& args,
        const std::wstring& env = {}, childOptions opts = {})
      : what(std::move(name)) {
    std::wstring cmd = L"\"" + exe.native() + L"\"";
    for (auto& a : args) cmd += L" " + a;
    job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!job || !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      ADD_FAILURE() << what << ": no job object (" << GetLastError() << ")";
      return;
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE wr = nullptr;
    if (!CreatePipe(&out, &wr, &sa, 1 << 16)) return;
    SetHandleInformation(out, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = si.hStdError = wr;
    PROCESS_INFORMATION pi{};
    std::wstring block = env;
    std::wstring dir = exe.parent_path().native();
    // Tied to the job before it runs a single instruction.
    if (CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                       opts.flags | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, block.empty() ? nullptr : block.data(),
                       opts.inExeFolder ? dir.c_str() : nullptr, &si, &pi)) {
      if (AssignProcessToJobObject(job, pi.hProcess)) {
        ResumeThread(pi.hThread);
        proc = pi.hProcess;
      } else {
        ADD_FAILURE() << what << ": cannot be put in a job (" << GetLastError() << ")";
        TerminateProcess(pi.hProcess, 99);
        CloseHandle(pi.hProcess);
      }
      CloseHandle(pi.hThread);
    }
    CloseHandle(wr);
  }
  child(const child&) = delete;
  child& operator=(const child&) = delete;

  void pump() {
    char buf[4096];
    DWORD avail = 0, n = 0;
    while (out && PeekNamedPipe(out, nullptr, 0, nullptr, &avail, nullptr) && avail > 0 &&
           ReadFile(out, buf, avail < sizeof buf ? avail : DWORD(sizeof buf), &n, nullptr) && n > 0)
      text.append(buf, n);
  }
  bool ended() { return !proc || WaitForSingleObject(proc, 0) == WAIT_OBJECT_0; }
  // Waits up to ms for it to end; true when it did. Past the limit its whole
  // tree is ended and, unless that was the plan (mustEnd false), the test
  // fails naming the child.
  bool finish(DWORD ms, bool mustEnd = true) {
    for (ULONGLONG end = GetTickCount64() + ms; !ended() && GetTickCount64() < end;) {
      pump();
      Sleep(20);
    }
    bool byItself = ended();
    if (!byItself) {
      if (mustEnd) {
        auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
        ADD_FAILURE() << what << " did not end within " << ms / 1000.0 << " s in "
                      << (t ? std::string(t->test_suite_name()) + "." + t->name() : std::string("(no test)"))
                      << "; its process tree was ended. Its output so far: " << text;
      }
      TerminateJobObject(job, 99);
      WaitForSingleObject(proc, 5000);
    }
    pump();
    if (proc) GetExitCodeProcess(proc, &code);
    return byItself;
  }
  // What it started that is still running after graceMs (image name and pid).
  std::vector<std::string> leftovers(DWORD graceMs = 3000) {
    std::vector<std::string> names;
    if (!job) return names;
    for (ULONGLONG end = GetTickCount64() + graceMs;; Sleep(50)) {
      JOBOBJECT_BASIC_ACCOUNTING_INFORMATION acct{};
      if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &acct, sizeof acct, nullptr)) {
        names.push_back("(the job cannot be read: " + std::to_string(GetLastError()) + ")");
        return names;
      }
      if (acct.ActiveProcesses == 0) return names;
      if (GetTickCount64() >= end) break;
    }
    struct {
      JOBOBJECT_BASIC_PROCESS_ID_LIST list;
      ULONG_PTR more[255];
    } ids{};
    QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr);
    for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList && i < 256; i++) {
      DWORD pid = DWORD(ids.list.ProcessIdList[i]);
      std::string name = "?";
      if (HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {
        wchar_t path[MAX_PATH];
        DWORD n = MAX_PATH;
        if (QueryFullProcessImageNameW(p, 0, path, &n)) {
          std::wstring w(path, n);
          w = w.substr(w.find_last_of(L"\\/") + 1);
          name.assign(w.begin(), w.end());  // image names here are ASCII
        }
        CloseHandle(p);
      }
      names.push_back(name + " (pid " + std::to_string(pid) + ")");
    }
    if (names.empty()) names.push_back("(processes the job does not list)");
    return names;
  }
  ~child() {
    if (job) TerminateJobObject(job, 99);
    if (proc) CloseHandle(proc);
    if (job) CloseHandle(job);
    if (out) CloseHandle(out);
  }
};

inline std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (auto& x : v) s += (s.empty() ? "" : ", ") + x;
  return s;
}

}  // namespace heron::test
