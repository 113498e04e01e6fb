#pragma once
// wintun.dll's interface, declared from its public documentation, and its
// loader. The library is loaded at run time by full path, never from the
// search path; its functions are looked up once and kept for the process.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <expected>
#include <filesystem>
#include <string>

namespace heron::wintun {

using adapterHandle = void*;
using sessionHandle = void*;

// Limits of the library's ring: a power of two in [kMinRing, kMaxRing].
constexpr DWORD kMinRing = 0x20000;
constexpr DWORD kMaxRing = 0x4000000;
constexpr DWORD kMaxPacket = 0xFFFF;
// As the reference's own binding of the library has them (golang.zx2c4.com/wintun:
// RingCapacityMin, RingCapacityMax, PacketSizeMax), and the layouts of what
// the functions take by pointer.
static_assert(kMinRing == 0x20000 && kMaxRing == 0x4000000 && kMaxPacket == 0xFFFF);
static_assert(sizeof(NET_LUID) == 8 && sizeof(GUID) == 16);

using createAdapterFn = adapterHandle(WINAPI*)(LPCWSTR name, LPCWSTR tunnelType, const GUID* requested);
// Closes the handle; an adapter this process created goes with it.
using closeAdapterFn = void(WINAPI*)(adapterHandle);
using getAdapterLuidFn = void(WINAPI*)(adapterHandle, NET_LUID*);
using startSessionFn = sessionHandle(WINAPI*)(adapterHandle, DWORD capacity);
using endSessionFn = void(WINAPI*)(sessionHandle);
// Owned by the session: never closed by the caller.
using getReadWaitEventFn = HANDLE(WINAPI*)(sessionHandle);
// NULL with ERROR_NO_MORE_ITEMS (ring empty), ERROR_HANDLE_EOF (adapter going)
// or ERROR_INVALID_DATA (ring damaged).
using receivePacketFn = BYTE*(WINAPI*)(sessionHandle, DWORD* size);
using releaseReceivePacketFn = void(WINAPI*)(sessionHandle, const BYTE* packet);
// NULL with ERROR_BUFFER_OVERFLOW (ring full) or ERROR_HANDLE_EOF. Packets
// leave in the order they were allocated.
using allocateSendPacketFn = BYTE*(WINAPI*)(sessionHandle, DWORD size);
using sendPacketFn = void(WINAPI*)(sessionHandle, const BYTE* packet);

struct api {
  createAdapterFn createAdapter = nullptr;
  closeAdapterFn closeAdapter = nullptr;
  getAdapterLuidFn getAdapterLuid = nullptr;
  startSessionFn startSession = nullptr;
  endSessionFn endSession = nullptr;
  getReadWaitEventFn getReadWaitEvent = nullptr;
  receivePacketFn receivePacket = nullptr;
  releaseReceivePacketFn releaseReceivePacket = nullptr;
  allocateSendPacketFn allocateSendPacket = nullptr;
  sendPacketFn sendPacket = nullptr;
};

// The library at this full path; the same table for every later call with
// that path. Its own imports come from its folder and System32 only.
std::expected<const api*, std::string> load(const std::filesystem::path& dll);

// wintun.dll beside the running executable.
std::expected<std::filesystem::path, std::string> besideExe();

}  // namespace heron::wintun
