// Child processes on Windows: what runCapture hands down, and the Wi-Fi
// report's code page.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "connection/wifi.h"
#include "platform/sys.h"
#include "platform/windows/wide.h"
#include "windows/child.h"

namespace heron {
namespace {

namespace fs = std::filesystem;

std::string hexOf(HANDLE h) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(h)));
  return buf;
}

TEST(RunCapture, HandsDownOnlyItsPipeAndTheNullDevice) {
  fs::path check = sys::exePath()->parent_path() / L"testbin" / L"handlecheck.exe";
  ASSERT_TRUE(sys::exists(check)) << "testbin is missing beside the test program";
  // An inheritable handle, as any part of the program may hold one.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE event = CreateEventW(&sa, TRUE, FALSE, nullptr);
  ASSERT_TRUE(event);
  std::string id = hexOf(event);

  // The control: a child started the ordinary way with inheritance holds it.
  test::child c("handlecheck", check, {win::widen(id)});
  c.finish(10000);
  std::string seen = c.text;
  EXPECT_EQ(seen, id + " open\r\n") << "the check cannot see inherited handles";

  auto out = sys::runCapture(check, {id});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, id + " closed\r\n");
  CloseHandle(event);
}

// netsh wlan show interfaces for "Café", as it writes it in two code pages.
std::string netshReport(char eAcute) {
  return std::string("\r\nThere is 1 interface on the system: \r\n\r\n"
                     "    Name                   : Wi-Fi\r\n"
                     "    State                  : connected\r\n"
                     "    SSID                   : Caf") +
         eAcute + " \r\n    BSSID                  : 3c:84:6a:11:22:33\r\n";
}

TEST(WifiReport, NetshTextIsReadInItsCodePage) {
  EXPECT_EQ(ssidFrom(win::fromCodePage(netshReport('\x82'), 850)), "Caf\xC3\xA9");
  EXPECT_EQ(ssidFrom(win::fromCodePage(netshReport('\xE9'), 1252)), "Caf\xC3\xA9");
  // The report of a console without a window is in the OEM code page.
  auto r = sys::wifiReporter();
  ASSERT_TRUE(r.text);
  std::string raw = netshReport('\x82');
  EXPECT_EQ(r.text(raw), win::fromCodePage(raw, GetOEMCP()));
  EXPECT_EQ(r.text("SSID : plain\r\n"), "SSID : plain\r\n");
}

}  // namespace
}  // namespace heron
