// A service that takes its time: start-pending, taking no controls, for
// START_MS, then running; a stop leaves it stop-pending for STOP_MS before
// it stops, and its process lives on for LINGER_MS (default 0) after it has
// reported that. It runs as HeronVPNTunnel: slowsvc.exe START_MS STOP_MS [LINGER_MS]
#include <windows.h>

#include <cwchar>

namespace {

SERVICE_STATUS_HANDLE status = nullptr;
HANDLE stopAsked = nullptr;
DWORD startMs = 0, stopMs = 0;

void report(DWORD state, DWORD accepts) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = accepts;
  s.dwWaitHint = 5000;
  SetServiceStatus(status, &s);
}

DWORD WINAPI handler(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP) {
    report(SERVICE_STOP_PENDING, 0);
    SetEvent(stopAsked);
  }
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, wchar_t**) {
  status = RegisterServiceCtrlHandlerExW(L"HeronVPNTunnel", handler, nullptr);
  if (!status) return;
  report(SERVICE_START_PENDING, 0);
  Sleep(startMs);
  report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP);
  WaitForSingleObject(stopAsked, INFINITE);
  Sleep(stopMs);
  report(SERVICE_STOPPED, 0);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3 && argc != 4) return 2;
  startMs = DWORD(wcstoul(argv[1], nullptr, 10));
  stopMs = DWORD(wcstoul(argv[2], nullptr, 10));
  DWORD lingerMs = argc == 4 ? DWORD(wcstoul(argv[3], nullptr, 10)) : 0;
  stopAsked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  wchar_t name[] = L"HeronVPNTunnel";
  SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) return 1;
  Sleep(lingerMs);
  return 0;
}
