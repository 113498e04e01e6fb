#include "platform/sys.h"
#include "platform/windows/wide.h"

namespace heron::sys {

namespace {

// Quotes one argument so CommandLineToArgvW and the C runtime read it back
// unchanged: backslashes count only before a quote or the closing quote.
void appendArg(std::wstring& cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') cmd.append(slashes * 2 + 1, L'\\');
    else cmd.append(slashes, L'\\');
    slashes = 0;
    cmd += c;
  }
  cmd.append(slashes * 2, L'\\');
  cmd += L'"';
}

}  // namespace

bool startDetached(const fs::path& exe, const std::vector<std::string>& args) {
  std::wstring app = exe.wstring();
  std::wstring cmd;
  appendArg(cmd, app);
  for (auto& a : args) {
    cmd += L' ';
    appendArg(cmd, win::widen(a));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  // No handles are inherited, so the child holds none of our files or pipes.
  if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

}  // namespace heron::sys
