#pragma once
// SetInterfaceDnsSettings' settings record, from its documentation (the
// headers lack it). The stand-in IP Helper of the Wine runs takes it from here too.
#include <windows.h>

#include <cstddef>

namespace heron::win {

struct dnsSettings {
  ULONG Version;
  ULONG64 Flags;
  PWSTR Domain;
  PWSTR NameServer;
  PWSTR SearchList;
  ULONG RegistrationEnabled;
  ULONG RegisterAdapterName;
  ULONG EnableLLMNR;
  ULONG QueryAdapterName;
  PWSTR ProfileNameServer;
};
// Sizes and offsets on x64 as the reference client's DnsInterfaceSettings
// (wireguard-windows, tunnel/winipcfg/types.go) lays it out field by field.
static_assert(sizeof(dnsSettings) == 64);
static_assert(offsetof(dnsSettings, Flags) == 8 && offsetof(dnsSettings, Domain) == 16);
static_assert(offsetof(dnsSettings, NameServer) == 24 && offsetof(dnsSettings, SearchList) == 32);
static_assert(offsetof(dnsSettings, RegistrationEnabled) == 40 && offsetof(dnsSettings, QueryAdapterName) == 52);
static_assert(offsetof(dnsSettings, ProfileNameServer) == 56);

constexpr ULONG kDnsSettingsVersion1 = 1;
constexpr ULONG64 kDnsSettingNameserver = 0x0002;
constexpr ULONG64 kDnsSettingIpv6 = 0x0001;

}  // namespace heron::win
