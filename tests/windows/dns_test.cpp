// The adapter's DNS servers where SetInterfaceDnsSettings is missing (Windows
// 10 before 2004, and Wine): the interface's NameServer value. Run against
// one of Wine's own interfaces; the registry is the throwaway prefix's.
#include <windows.h>

#include <gtest/gtest.h>

#include "core/ipaddr.h"
#include "platform/tunnelnet.h"
#include "platform/windows/sysdll.h"
#include "platform/windows/wide.h"

namespace heron {
namespace {

std::wstring interfaceKey(uint64_t luid, bool v6) {
  NET_LUID l{};
  l.Value = luid;
  GUID g{};
  if (win::iphlpapi().ConvertInterfaceLuidToGuid(&l, &g) != NO_ERROR) return {};
  wchar_t id[40];
  StringFromGUID2(g, id, 40);
  return std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\") + (v6 ? L"Tcpip6" : L"Tcpip") +
         L"\\Parameters\\Interfaces\\" + id;
}

std::optional<std::wstring> nameServers(const std::wstring& key) {
  wchar_t buf[512];
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"NameServer", RRF_RT_REG_SZ, nullptr, buf, &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(buf);
}

TEST(AdapterDns, WithoutSetInterfaceDnsSettingsTheNameServerValueIsSet) {
  if (win::iphlpapi().SetInterfaceDnsSettings) GTEST_SKIP() << "this system has SetInterfaceDnsSettings";
  auto net = makeTunnelNet();
  auto rows = net->routes4();
  ASSERT_TRUE(rows && !rows->empty()) << (rows ? "no routes" : rows.error());
  uint64_t luid = rows->front().luid;
  std::wstring v4 = interfaceKey(luid, false), v6 = interfaceKey(luid, true);
  ASSERT_FALSE(v4.empty());
  HKEY k;
  for (auto* key : {&v4, &v6})
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key->c_str(), 0, KEY_READ, &k) == ERROR_SUCCESS) {
      RegCloseKey(k);
      GTEST_SKIP() << "this interface has TCP/IP settings of its own; they are left alone";
    }

  // No settings key: the interface is not one TCP/IP knows, and that is said.
  Error e = net->setDNS(luid, {*parseIP("10.64.0.1")});
  EXPECT_EQ(e.msg.rfind("the adapter\u2019s TCP/IP settings: ", 0), 0u) << e.msg;

  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, v4.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
  e = net->setDNS(luid, {*parseIP("10.64.0.1"), *parseIP("10.64.0.2")});
  EXPECT_FALSE(e) << e.msg;
  EXPECT_EQ(nameServers(v4), L"10.64.0.1,10.64.0.2");
  // An empty list is set too: it clears the servers.
  e = net->setDNS(luid, {});
  EXPECT_FALSE(e) << e.msg;
  EXPECT_EQ(nameServers(v4), L"");
  // IPv6 servers go to the IPv6 settings, which this interface lacks.
  e = net->setDNS(luid, {*parseIP("10.64.0.1"), *parseIP("fd00::53")});
  EXPECT_EQ(e.msg.rfind("the adapter\u2019s TCP/IP settings: ", 0), 0u) << e.msg;
  EXPECT_EQ(nameServers(v4), L"10.64.0.1");
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, v4.c_str());
}

}  // namespace
}  // namespace heron
