#pragma once
// System DLLs that are not KnownDLLs (WinHTTP, CryptoAPI, IP Helper) are
// never imported: Windows would look for them in the program's folder first,
// before main runs, and the set-up runs elevated from a folder the user can
// write. They are bound here at run time from the system folder only, and a
// function this Windows lacks becomes an error to show, not a program that
// will not start. Functions newer than Windows 10 1507 are bound the same way,
// even from KnownDLLs.
//
// Each table lists its functions once, by the names the SDK headers declare,
// so the pointers carry the headers' own signatures:
//   const auto& wh = win::winhttp();
//   if (!wh.missing.empty()) return fail(wh.missing);
//   wh.WinHttpOpen(...);
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <wincrypt.h>
#include <winhttp.h>
#include <fwpmu.h>

#include <initializer_list>
#include <memory>
#include <string>

namespace heron {
class tunnelNet;
namespace wintun {
struct api;
}
}  // namespace heron

namespace heron::win {

// Called first thing in every role: from then on nothing the process loads by
// name (the system's own DLLs included) comes from the program's folder or
// the current folder. DLLs taken from the program's folder on purpose
// (WebView2Loader.dll, wintun.dll) are loaded by full path.
void searchSystemFolderOnly();

// The DLL from the system folder (loaded once, kept loaded), or null.
HMODULE systemDll(const wchar_t* name);

// One function of a table: its export name and the pointer to fill.
struct procSlot {
  const char* name;
  void* at;  // the address of a function pointer
};

// Fills every slot from dll (system folder only), null where the function is
// absent. Gives what is missing as a text fit to show ("WinHttpOpen isn’t
// available on this system", or why the DLL did not load); empty when
// every function was found.
std::string bindSystem(const wchar_t* dll, std::initializer_list<procSlot> slots);

// A function's absence, as bindSystem words it.
std::string unavailable(const char* function);

#define HERON_LATE_FIELD(fn) decltype(&::fn) fn = nullptr;

// Every table has its pointers and `missing`, the first thing absent (empty
// when all are there); tables are bound on first use and never change.
#define HERON_WINHTTP_FNS(X)                                                                                  \
  X(WinHttpOpen) X(WinHttpCloseHandle) X(WinHttpConnect) X(WinHttpCrackUrl) X(WinHttpOpenRequest)              \
  X(WinHttpQueryDataAvailable) X(WinHttpQueryHeaders) X(WinHttpQueryOption) X(WinHttpReadData)                 \
  X(WinHttpReceiveResponse) X(WinHttpSendRequest) X(WinHttpSetOption) X(WinHttpSetStatusCallback)              \
  X(WinHttpSetTimeouts) X(WinHttpWriteData)
struct winhttpFns {
  HERON_WINHTTP_FNS(HERON_LATE_FIELD)
  std::string missing;
};
const winhttpFns& winhttp();

#define HERON_CRYPT32_FNS(X)                                                                                  \
  X(CertAddEncodedCertificateToStore) X(CertAddStoreToCollection) X(CertCloseStore)                           \
  X(CertCreateCertificateChainEngine) X(CertFindCertificateInStore) X(CertFreeCertificateChain)               \
  X(CertFreeCertificateChainEngine) X(CertFreeCertificateContext) X(CertGetCertificateChain) X(CertOpenStore)  \
  X(CertVerifyCertificateChainPolicy) X(CryptHashCertificate2) X(CryptStringToBinaryA) X(CryptProtectData)     \
  X(CryptUnprotectData)
struct crypt32Fns {
  HERON_CRYPT32_FNS(HERON_LATE_FIELD)
  std::string missing;
};
const crypt32Fns& crypt32();

#define HERON_IPHLPAPI_FNS(X)                                                                                 \
  X(GetIpForwardTable2) X(FreeMibTable) X(GetIfEntry2) X(ConvertInterfaceGuidToLuid)                           \
  X(ConvertInterfaceLuidToGuid) X(GetUnicastIpAddressTable)
// Wine lacks these, and Windows 10 before 2004 lacks SetInterfaceDnsSettings:
// `missing` leaves them out, and each user checks the ones it calls.
#define HERON_IPHLPAPI_OPTIONAL(X)                                                                            \
  X(InitializeIpForwardEntry) X(InitializeIpInterfaceEntry) X(InitializeUnicastIpAddressEntry)                 \
  X(GetIpInterfaceEntry) X(SetIpInterfaceEntry) X(CreateIpForwardEntry2) X(DeleteIpForwardEntry2)              \
  X(CreateUnicastIpAddressEntry) X(DeleteUnicastIpAddressEntry)
struct iphlpapiFns {
  HERON_IPHLPAPI_FNS(HERON_LATE_FIELD)
  HERON_IPHLPAPI_OPTIONAL(HERON_LATE_FIELD)
  // Not in the headers; declared from its documentation.
  DWORD(WINAPI* SetInterfaceDnsSettings)(GUID, const void*) = nullptr;
  std::string missing;
};
const iphlpapiFns& iphlpapi();

// The filtering engine's client (the tunnel's firewall). Under Wine some of
// these are stubs that raise an exception when called: there they count as
// absent, and `missing` names the first.
#define HERON_FWPUCLNT_FNS(X)                                                                                 \
  X(FwpmEngineOpen0) X(FwpmEngineClose0) X(FwpmTransactionBegin0) X(FwpmTransactionCommit0)                    \
  X(FwpmTransactionAbort0) X(FwpmProviderAdd0) X(FwpmSubLayerAdd0) X(FwpmFilterAdd0) X(FwpmFilterDeleteById0)   \
  X(FwpmGetAppIdFromFileName0) X(FwpmFreeMemory0) X(FwpmFilterCreateEnumHandle0) X(FwpmFilterEnum0)               \
  X(FwpmFilterDestroyEnumHandle0) X(FwpmSubLayerDeleteByKey0) X(FwpmProviderDeleteByKey0)
struct fwpuclntFns {
  HERON_FWPUCLNT_FNS(HERON_LATE_FIELD)
  std::string missing;
};
const fwpuclntFns& fwpuclnt();

// Windows 10 1607 and later; callers fall back when they are null.
struct dpiFns {
  UINT(WINAPI* GetDpiForWindow)(HWND) = nullptr;
  BOOL(WINAPI* AdjustWindowRectExForDpi)(LPRECT, DWORD, BOOL, DWORD, UINT) = nullptr;
  std::string missing;
};
const dpiFns& dpi();

// What the tunnel's network operations reach: IP Helper, the DNS client to
// tell of name servers written to the registry (the system's error, 0 when
// told), the adapter library (null: wintun.dll, loaded by path), and the
// clock and sleep the wait for the adapter's interfaces runs on. Tests pass
// recording ones and a clock that only their sleep moves.
struct netSeams {
  const iphlpapiFns* ip;
  DWORD (*dnsChanged)();
  const wintun::api* tun = nullptr;
  decltype(&::GetTickCount64) now = ::GetTickCount64;
  decltype(&::Sleep) sleep = ::Sleep;
};
std::unique_ptr<tunnelNet> makeTunnelNet(const netSeams& seams);

}  // namespace heron::win
