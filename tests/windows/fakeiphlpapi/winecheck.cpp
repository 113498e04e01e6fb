// heron-iphlpapi.dll for real under Wine, against netrelay in the same
// namespace (wine-check.sh sets both up): an address set and read back
// through Wine's table, the interface row written and read back, a route
// made and seen in Wine's table, name servers set and cleared, and the
// refusals Windows gives for malformed rows. Also prints how Wine names the
// namespace's links (indexes, LUIDs).
//
//   winecheck.exe Z:\path\heron-iphlpapi.dll IFINDEX [PAUSE_MS]
// PAUSE_MS: after the name servers are set, "dns set" is printed and the
// check waits that long, so the caller can read resolv.conf.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/windows/dnssettings.h"

using heron::win::dnsSettings;

// Looks up an export of module m and casts it to the declared type of the Windows function of the
// same name, going through void* so the cast from a FARPROC compiles; the result is null when the
// module lacks that export.
#define FN(m, name) reinterpret_cast<decltype(&::name)>(reinterpret_cast<void*>(GetProcAddress(m, #name)))
// Counts failed checks; main's exit code and the final "done" line come from it.
static int fails = 0;
// Prints one aligned "check" line per assertion with the code it got, so the caller can grep for
// FAIL, and counts the failures.
static void check(const char* what, bool ok, DWORD got) {
  std::printf("check %-40s %s (%lu)\n", what, ok ? "ok" : "FAIL", got);
  if (!ok) fails++;
}

int main(int argc, char** argv) {
  // Needs the DLL path and the Linux ifindex; exit code 2 means too few arguments, 3 means a
  // library did not load.
  if (argc < 3) return 2;
  // Widens the path one byte per character, so only a plain ASCII path carries over unchanged.
  std::wstring path(argv[1], argv[1] + std::strlen(argv[1]));
  HMODULE d = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  // Wine's own iphlpapi.dll, kept apart from the DLL under test, for reads that must not go
  // through it.
  HMODULE w = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!d || !w) return 3;
  auto getIfTable2 = FN(w, GetIfTable2);
  auto toLuid = FN(w, ConvertInterfaceIndexToLuid);
  auto freeT = FN(d, FreeMibTable);
  PMIB_IF_TABLE2 ift = nullptr;
  if (getIfTable2 && getIfTable2(&ift) == NO_ERROR) {
    for (ULONG i = 0; i < ift->NumEntries; i++) {
      auto& r = ift->Table[i];
      std::printf("info if index=%lu luid=0x%016llx (NetLuidIndex=%llu IfType=%llu) type=%lu oper=%d alias=%ls\n",
                  r.InterfaceIndex, (unsigned long long)r.InterfaceLuid.Value,
                  (unsigned long long)r.InterfaceLuid.Info.NetLuidIndex, (unsigned long long)r.InterfaceLuid.Info.IfType,
                  r.Type, int(r.OperStatus), r.Alias);
    }
    freeT(ift);
  }
  NET_IFINDEX idx = NET_IFINDEX(std::atoi(argv[2]));
  NET_LUID luid{};
  DWORD rc = toLuid(idx, &luid);
  // Wine's interface index is the Linux ifindex, so the link given on the command line must
  // convert to a LUID here.
  check("Wine index->LUID of the link", rc == NO_ERROR, rc);

  // Address, read back through Wine's table.
  auto initA = FN(d, InitializeUnicastIpAddressEntry);
  auto createA = FN(d, CreateUnicastIpAddressEntry);
  auto deleteA = FN(d, DeleteUnicastIpAddressEntry);
  auto tableA = FN(d, GetUnicastIpAddressTable);
  MIB_UNICASTIPADDRESS_ROW a;
  initA(&a);
  a.InterfaceLuid = luid;
  a.Address.Ipv4.sin_family = AF_INET;
  inet_pton(AF_INET, "10.77.0.2", &a.Address.Ipv4.sin_addr);
  // 33 bits exceed IPv4's 32, so the DLL must refuse the row before anything reaches netrelay.
  a.OnLinkPrefixLength = 33;
  rc = createA(&a);
  check("address prefix 33 refused", rc == ERROR_INVALID_PARAMETER, rc);
  a.OnLinkPrefixLength = 24;
  a.DadState = IpDadStatePreferred;
  rc = createA(&a);
  check("CreateUnicastIpAddressEntry", rc == NO_ERROR, rc);
  rc = createA(&a);
  // The second create passes the local checks, so the code checked here is the one netrelay sends
  // back.
  check("again: already exists", rc == ERROR_OBJECT_ALREADY_EXISTS, rc);
  PMIB_UNICASTIPADDRESS_TABLE at = nullptr;
  bool seen = false;
  // The DLL forwards this read to Wine, so a match shows the address really sits on the Linux
  // link, matched by both LUID and text.
  if (tableA(AF_INET, &at) == NO_ERROR) {
    for (ULONG i = 0; i < at->NumEntries; i++) {
      char b[64];
      inet_ntop(AF_INET, &at->Table[i].Address.Ipv4.sin_addr, b, sizeof b);
      std::printf("info addr %s/%u luid=0x%016llx index=%lu\n", b, at->Table[i].OnLinkPrefixLength,
                  (unsigned long long)at->Table[i].InterfaceLuid.Value, at->Table[i].InterfaceIndex);
      if (at->Table[i].InterfaceLuid.Value == luid.Value && std::strcmp(b, "10.77.0.2") == 0) seen = true;
    }
    freeT(at);
  }
  check("address in GetUnicastIpAddressTable", seen, 0);

  // Interface row round trip.
  auto initI = FN(d, InitializeIpInterfaceEntry);
  auto getI = FN(d, GetIpInterfaceEntry);
  auto setI = FN(d, SetIpInterfaceEntry);
  MIB_IPINTERFACE_ROW r;
  initI(&r);
  r.Family = AF_INET;
  r.InterfaceLuid = luid;
  // Only the LUID is set, so the DLL must find the index itself and fill it into the row it writes
  // back.
  rc = getI(&r);
  check("GetIpInterfaceEntry", rc == NO_ERROR, rc);
  std::printf("info ifrow auto=%d metric=%lu mtu=%lu connected=%d index=%lu\n", r.UseAutomaticMetric, r.Metric, r.NlMtu,
              r.Connected, r.InterfaceIndex);
  // A non-zero site prefix on an IPv4 row must fail locally, as it does on Windows.
  r.SitePrefixLength = 64;
  rc = setI(&r);
  check("IPv4 row with SitePrefixLength refused", rc == ERROR_INVALID_PARAMETER, rc);
  r.SitePrefixLength = 0;
  r.UseAutomaticMetric = FALSE;
  r.Metric = 0;
  r.NlMtu = 1400;
  r.DadTransmits = 0;
  // Manual metric 0 and MTU 1400 go to netrelay as a setIf request.
  rc = setI(&r);
  check("SetIpInterfaceEntry", rc == NO_ERROR, rc);
  MIB_IPINTERFACE_ROW back;
  initI(&back);
  back.Family = AF_INET;
  // Reading by index instead of LUID covers the other branch of the interface lookup, and the
  // check also demands the LUID be filled in.
  back.InterfaceIndex = idx;  // by index this time
  rc = getI(&back);
  check("read back: metric 0, manual, MTU 1400",
        rc == NO_ERROR && !back.UseAutomaticMetric && back.Metric == 0 && back.NlMtu == 1400 &&
            back.InterfaceLuid.Value == luid.Value, rc);
  MIB_IF_ROW2 ifr{};
  ifr.InterfaceLuid = luid;
  // This read is forwarded to Wine, so MTU 1400 here shows the Linux link itself changed, not just
  // netrelay's reply.
  rc = FN(d, GetIfEntry2)(&ifr);
  check("Wine's GetIfEntry2 sees MTU 1400", rc == NO_ERROR && ifr.Mtu == 1400, ifr.Mtu);
  initI(&r);
  r.Family = AF_INET6;
  r.InterfaceLuid = luid;
  rc = getI(&r);
  // The IPv6 read is only printed, since the link may lack IPv6 and no particular answer is
  // required.
  std::printf("info IPv6 GetIpInterfaceEntry rc=%lu\n", rc);

  // Route, seen in Wine's table.
  auto initR = FN(d, InitializeIpForwardEntry);
  auto createR = FN(d, CreateIpForwardEntry2);
  auto deleteR = FN(d, DeleteIpForwardEntry2);
  auto tableR = FN(d, GetIpForwardTable2);
  MIB_IPFORWARD_ROW2 rt;
  initR(&rt);
  rt.InterfaceLuid = luid;
  rt.DestinationPrefix.Prefix.Ipv4.sin_family = AF_INET;
  inet_pton(AF_INET, "10.78.0.0", &rt.DestinationPrefix.Prefix.Ipv4.sin_addr);
  rt.DestinationPrefix.PrefixLength = 16;
  // The next hop gets its family but keeps the zero address left by the initializer, so the route
  // is on-link.
  rt.NextHop.Ipv4.sin_family = AF_INET;
  // A metric must be set: the initializer leaves the one value CreateIpForwardEntry2 refuses.
  rt.Metric = 3;
  rt.Protocol = NL_ROUTE_PROTOCOL(MIB_IPPROTO_NETMGMT);
  rc = createR(&rt);
  check("CreateIpForwardEntry2", rc == NO_ERROR, rc);
  rc = createR(&rt);
  check("again: already exists", rc == ERROR_OBJECT_ALREADY_EXISTS, rc);
  PMIB_IPFORWARD_TABLE2 ft = nullptr;
  seen = false;
  if (tableR(AF_INET, &ft) == NO_ERROR) {
    for (ULONG i = 0; i < ft->NumEntries; i++) {
      auto& e = ft->Table[i];
      char b[64], n[64];
      inet_ntop(AF_INET, &e.DestinationPrefix.Prefix.Ipv4.sin_addr, b, sizeof b);
      inet_ntop(AF_INET, &e.NextHop.Ipv4.sin_addr, n, sizeof n);
      std::printf("info route %s/%u via %s luid=0x%016llx metric=%lu valid=%lu\n", b, e.DestinationPrefix.PrefixLength, n,
                  (unsigned long long)e.InterfaceLuid.Value, e.Metric, e.ValidLifetime);
      if (e.InterfaceLuid.Value == luid.Value && std::strcmp(b, "10.78.0.0") == 0) seen = true;
    }
    freeT(ft);
  }
  check("route in GetIpForwardTable2", seen, 0);
  rc = deleteR(&rt);
  check("DeleteIpForwardEntry2", rc == NO_ERROR, rc);
  // Once the route is gone, netrelay's answer for the same row must be ERROR_NOT_FOUND.
  rc = deleteR(&rt);
  check("again: not found", rc == ERROR_NOT_FOUND, rc);

  // DNS by the interface's GUID, as the program sets it.
  GUID g{};
  // The GUID comes through the DLL, which hands the conversion to Wine, and
  // SetInterfaceDnsSettings turns it back into the link.
  rc = FN(d, ConvertInterfaceLuidToGuid)(&luid, &g);
  check("ConvertInterfaceLuidToGuid", rc == NO_ERROR, rc);
  // SetInterfaceDnsSettings is missing from the headers, so its type is spelled out here rather
  // than taken through FN.
  auto setDns = reinterpret_cast<DWORD(WINAPI*)(GUID, const dnsSettings*)>(
      reinterpret_cast<void*>(GetProcAddress(d, "SetInterfaceDnsSettings")));
  wchar_t list[] = L"10.77.0.53,10.77.0.54";
  dnsSettings s{};
  // Version 7 is above the highest record version the DLL accepts, so this must fail before any
  // address is parsed.
  s.Version = 2 + 5;
  s.Flags = 0x2;
  s.NameServer = list;
  rc = setDns(g, &s);
  check("DNS record version 7 refused", rc == ERROR_INVALID_PARAMETER, rc);
  s.Version = 1;
  rc = setDns(g, &s);
  check("SetInterfaceDnsSettings", rc == NO_ERROR, rc);
  // With PAUSE_MS given, the flushed "dns set" line tells the caller that resolv.conf can now be
  // read.
  if (argc > 3) {
    std::printf("dns set\n");
    std::fflush(stdout);
    Sleep(DWORD(std::atoi(argv[3])));
  }
  // An empty list parses to no servers, which netrelay takes as clearing them.
  wchar_t empty[] = L"";
  s.NameServer = empty;
  rc = setDns(g, &s);
  check("DNS cleared", rc == NO_ERROR, rc);
  // Deleting the address last leaves the link as the check found it.
  rc = deleteA(&a);
  check("DeleteUnicastIpAddressEntry", rc == NO_ERROR, rc);
  std::printf("done %d failed\n", fails);
  // Exit 1 if any check failed, 0 otherwise.
  return fails ? 1 : 0;
}
