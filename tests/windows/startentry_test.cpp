// The start-up entry in the Run key, read back through the registry.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/shell.h"
#include "platform/sys.h"
#include "platform/windows/wide.h"
#include "ui/settings.h"

namespace heron {
namespace {

constexpr const wchar_t* kRun = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

DWORD valueType() {
  DWORD type = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, kRun, L"HeronVPN", RRF_RT_ANY, &type, nullptr, nullptr) != ERROR_SUCCESS)
    return REG_NONE;
  return type;
}

TEST(StartEntry, RunValueHoldsTheQuotedPathAndGoesAway) {
  ASSERT_FALSE(shell::setStartEntry(std::filesystem::path(L"C:\\Program Files\\Tarn VPN\\HeronVPN.exe")));
  EXPECT_EQ(shell::startEntry(), "\"C:\\Program Files\\Tarn VPN\\HeronVPN.exe\"");
  EXPECT_EQ(valueType(), DWORD(REG_SZ));

  setStartUp(true);
  auto exe = sys::exePath();
  ASSERT_TRUE(exe);
  EXPECT_EQ(shell::startEntry(), "\"" + win::narrow(exe->wstring()) + "\"");

  setStartUp(false);
  EXPECT_FALSE(shell::startEntry());
  EXPECT_EQ(valueType(), DWORD(REG_NONE));
  EXPECT_FALSE(shell::setStartEntry(std::nullopt)) << "a missing value is no error";
}

}  // namespace
}  // namespace heron
