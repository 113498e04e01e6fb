// The service side of the Windows service control manager.
#include "platform/svchost.h"
#include "platform/serviceproc.h"

#include <windows.h>

#include "core/tasks.h"
#include "platform/windows/wide.h"

namespace heron {

namespace {

// The dispatcher is process-wide and ServiceMain takes no context, so the one
// running service lives here.
struct hostedService : statusSink {
  std::wstring name;
  serviceHandler handler;
  SERVICE_STATUS_HANDLE handle = nullptr;
  controlChan chan;
  std::mutex mu;
  svcStatus cur;

  void report(const svcStatus& s) override {
    SERVICE_STATUS ws{};
    ws.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    ws.dwCurrentState = s.State;
    ws.dwControlsAccepted = s.Accepts;
    ws.dwWin32ExitCode = s.Win32ExitCode;
    ws.dwServiceSpecificExitCode = s.ServiceSpecificExitCode;
    ws.dwCheckPoint = s.CheckPoint;
    ws.dwWaitHint = s.WaitHint;
    std::lock_guard l(mu);
    cur = s;
    SetServiceStatus(handle, &ws);
  }
  svcStatus current() {
    std::lock_guard l(mu);
    return cur;
  }
};

hostedService* hosted = nullptr;

DWORD WINAPI onControl(DWORD cmd, DWORD, void*, void* ctx) {
  auto* h = static_cast<hostedService*>(ctx);
  // Nothing may unwind into the service manager's thread.
  caught([&] { h->chan.send({cmd, h->current()}); });
  switch (cmd) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD argc, wchar_t** argv) {
  hostedService* h = hosted;
  h->handle = RegisterServiceCtrlHandlerExW(h->name.c_str(), onControl, h);
  if (!h->handle) return;  // nothing can be reported without a handle
  std::pair<bool, uint32_t> result{true, 1};
  caught([&] {
    std::vector<std::string> args;
    for (DWORD i = 1; i < argc; i++) args.push_back(win::narrow(argv[i]));
    result = h->handler(args, h->chan, *h);
  });
  auto [specific, code] = result;
  svcStatus fin{.State = svcStopped};
  if (specific) {
    fin.Win32ExitCode = serviceSpecificError;
    fin.ServiceSpecificExitCode = code;
  } else {
    fin.Win32ExitCode = code;
  }
  h->report(fin);
}

// A crash ends the process at once: no error box for a service nobody
// watches, and no dump of memory that holds the tunnel's private key.
LONG WINAPI endAtOnce(EXCEPTION_POINTERS*) {
  TerminateProcess(GetCurrentProcess(), 574);  // ERROR_UNHANDLED_EXCEPTION
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void prepareServiceProcess() {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n > 0 && n < MAX_PATH) SetCurrentDirectoryW(dir);
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(endAtOnce);
  // Error reporting that still runs (a fail-fast skips the filter) takes no
  // heap. Looked up, as not every kernel32 (Wine's) has it.
  using werSetFlags = HRESULT(WINAPI*)(DWORD);
  constexpr DWORD kNoHeap = 1;  // WER_FAULT_REPORTING_FLAG_NOHEAP
  if (HMODULE k = GetModuleHandleW(L"kernel32.dll"))
    if (auto set = reinterpret_cast<werSetFlags>(reinterpret_cast<void*>(GetProcAddress(k, "WerSetFlags")))) set(kNoHeap);
}

Error serviceDispatch(const std::string& name, serviceHandler handler) {
  // Never freed: the service thread may still be leaving its last report
  // when the dispatcher returns, and the process ends soon after.
  auto* h = new hostedService;
  h->name = win::widen(name);
  h->handler = std::move(handler);
  hosted = h;
  SERVICE_TABLE_ENTRYW table[] = {{h->name.data(), serviceMain}, {nullptr, nullptr}};
  BOOL ok = StartServiceCtrlDispatcherW(table);
  DWORD err = ok ? 0 : GetLastError();
  if (!ok) return Error(win::errorText(err));
  return {};
}

}  // namespace heron
