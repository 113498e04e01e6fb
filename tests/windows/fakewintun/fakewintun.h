#pragma once
// The test side of the stand-in wintun.dll. Its adapters live in the calling
// process; each session's two rings behave as the real library's do (packets
// stay in place until released or sent, a full ring refuses more, packets
// leave in the order they were allocated).
//
// With HERON_FAKE_WINTUN=127.0.0.1:PORT in the environment, a session relays
// its rings over loopback UDP to tests/windows/fakewintun/tunrelay on that
// port, which carries them to and from a TUN device: one IP packet per
// datagram; an empty datagram is the greeting, answered in kind. Without it,
// the entries below play the system's side of the adapter.
#include <windows.h>

#include <cstdint>

extern "C" {

struct fakeWintunInfo {
  int adapters;  // open now
  int sessions;  // running now
  int misuse;    // calls the real library forbids (bad handles, wrong order, double release)
  DWORD lastCapacity;
  wchar_t lastName[64];
  wchar_t lastType[64];
  GUID lastGuid;
};

typedef void(WINAPI* fakeWintunInfoFn)(fakeWintunInfo* out);
// The next WintunCreateAdapter fails with this error (0: none).
typedef void(WINAPI* fakeWintunFailCreateFn)(DWORD error);
// A packet the system sends into the adapter (read by the session); FALSE
// when the adapter has no session or its ring is full.
typedef BOOL(WINAPI* fakeWintunInjectFn)(uint64_t luid, const BYTE* data, DWORD size);
// The oldest packet the session sent to the system, waiting up to timeoutMs;
// its size (at most cap bytes copied), or 0 for none.
typedef DWORD(WINAPI* fakeWintunTakeFn)(uint64_t luid, BYTE* buf, DWORD cap, DWORD timeoutMs);
// The adapter goes away under its session, as when the driver is removed.
typedef void(WINAPI* fakeWintunTerminateFn)(uint64_t luid);
}
