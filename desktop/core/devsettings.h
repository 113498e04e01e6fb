#pragma once
// Development settings, read from the environment in development builds
// (HERON_DEV) only: another backend, an authority to trust for it, and the
// page host in place of the window. A build that ships has none of them
// compiled in; there every one of these answers empty.
#include <string>
#include <vector>

#ifndef HERON_DEV
#error "HERON_DEV is set by the build for every file that includes this header"
#endif

namespace heron::dev {

#if HERON_DEV
inline constexpr bool kBuild = true;
std::string api();       // backend base address
std::string caFile();    // PEM file of the authority the backend's certificate comes from
std::string pageHost();  // loopback address:port for the page host
// The page host's bearer token; taken out of the environment once read, so
// no program started later inherits it, and overwritten wherever the process
// kept it there, so no other program reads it from this one.
std::string takePageToken();
#ifndef _WIN32
// HERON_WG_DEVICE=wireguard-go: the tunnel runs the system's wireguard-go in
// place of our own device, to compare the two side by side.
bool wireguardGo();
#endif
// The development settings the tunnel service is launched with ("NAME=value"),
// since it gets a clean environment.
std::vector<std::string> serviceEnv();
#ifdef _WIN32
// In the service: those settings, from the value the set-up left in the
// service's key.
void takeServiceEnv();
#endif
// The same pair for the companion's own page host (HERON_PET_PAGE_HOST,
// HERON_PET_PAGE_TOKEN); the companion never reads the dashboard's.
std::string petPageHost();
std::string takePetPageToken();
// More driver library digests the set-up accepts (HERON_DRIVER_SHA256, hex,
// comma-separated): the stand-in wintun.dll of the runs under Wine.
std::string driverDigests();
#ifdef _WIN32
// Full paths of stand-ins for the system's IP Helper and filtering engine
// (HERON_IPHLPAPI_DLL, HERON_FWPUCLNT_DLL), which Wine lacks the writes of;
// empty for the system's own.
std::string iphlpapiDll();
std::string fwpuclntDll();
#endif
#else
inline constexpr bool kBuild = false;
inline std::string api() { return {}; }
inline std::string caFile() { return {}; }
inline std::string pageHost() { return {}; }
inline std::string takePageToken() { return {}; }
#ifndef _WIN32
inline bool wireguardGo() { return false; }
#endif
inline std::vector<std::string> serviceEnv() { return {}; }
#ifdef _WIN32
inline void takeServiceEnv() {}
#endif
inline std::string petPageHost() { return {}; }
inline std::string takePetPageToken() { return {}; }
inline std::string driverDigests() { return {}; }
#ifdef _WIN32
inline std::string iphlpapiDll() { return {}; }
inline std::string fwpuclntDll() { return {}; }
#endif
#endif

}  // namespace heron::dev
