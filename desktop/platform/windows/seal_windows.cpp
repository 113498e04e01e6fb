#include "platform/seal.h"
#include "platform/windows/sysdll.h"
#include "platform/windows/wide.h"

namespace heron {

std::expected<std::string, std::string> dpapi(const std::string& data, bool protect) {
  const auto& cr = win::crypt32();
  if (!cr.missing.empty()) return std::unexpected(cr.missing);
  DATA_BLOB in{DWORD(data.size()), reinterpret_cast<BYTE*>(const_cast<char*>(data.data()))};
  DATA_BLOB out{};
  // No description, no entropy, no prompt; UI forbidden; the current user's scope.
  BOOL ok = protect ? cr.CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
                    : cr.CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  if (!ok) return std::unexpected(win::errorText(GetLastError()));
  std::string result;
  if (out.pbData && out.cbData) result.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  if (out.pbData) LocalFree(out.pbData);
  return result;
}

}  // namespace heron
