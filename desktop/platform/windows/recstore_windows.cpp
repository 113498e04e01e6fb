// The tunnel's record of its changes in the install folder, which only
// administrators and the system can change, worked on through the folder's
// handle.
#include <windows.h>

#include "core/state.h"
#include "platform/windows/ntfile.h"
#include "platform/windows/wide.h"
#include "tunnel/recovery.h"

namespace heron {

namespace {

struct handleCloser {
  HANDLE h;
  ~handleCloser() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

class installFolderStore final : public recordStore {
 public:
  installFolderStore(HANDLE dir, std::wstring path) : dir_(dir), path_(std::move(path)) {}
  ~installFolderStore() override { CloseHandle(dir_); }

  std::optional<std::string> read() override {
    HANDLE f;
    if (win::openRelative(dir_, kName, FILE_READ_DATA | FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, FILE_NON_DIRECTORY_FILE,
                          f) < 0)
      return std::nullopt;
    handleCloser c{f};
    BY_HANDLE_FILE_INFORMATION fi{};
    if (GetFileType(f) != FILE_TYPE_DISK || !GetFileInformationByHandle(f, &fi) ||
        (fi.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) ||
        fi.nFileSizeHigh != 0 || fi.nFileSizeLow > kRecordLimit)
      return std::nullopt;
    std::string out(fi.nFileSizeLow, '\0');
    DWORD got = 0;
    if (!out.empty() && (!ReadFile(f, out.data(), DWORD(out.size()), &got, nullptr))) return std::nullopt;
    out.resize(got);
    return out;
  }

  Error write(const std::string& text) override {
    const std::wstring tmp = std::wstring(kName) + L".tmp";
    removeName(tmp);
    HANDLE f;
    // Written through, and flushed: on disk before the change it names.
    NTSTATUS st = win::openRelative(dir_, tmp, FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | DELETE, 0, FILE_CREATE,
                                    FILE_NON_DIRECTORY_FILE | FILE_WRITE_THROUGH, f);
    if (st < 0) return Error("create " + win::narrow(tmp) + ": " + win::errorText(win::dosError(st)));
    handleCloser c{f};
    DWORD put = 0;
    if ((!text.empty() && (!WriteFile(f, text.data(), DWORD(text.size()), &put, nullptr) || put != text.size())) ||
        !FlushFileBuffers(f)) {
      DWORD rc = GetLastError();
      win::deleteByHandle(f);
      return Error("write " + win::narrow(tmp) + ": " + win::errorText(rc));
    }
    if (DWORD rc = win::renameWithin(f, kName, path_); rc != 0) {
      win::deleteByHandle(f);
      return Error("rename " + win::narrow(tmp) + ": " + win::errorText(rc));
    }
    return {};
  }

  void remove() override { removeName(kName); }

 private:
  static constexpr const wchar_t* kName = L"changes.json";
  void removeName(const std::wstring& name) {
    HANDLE f;
    if (win::openRelative(dir_, name, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          FILE_OPEN, FILE_NON_DIRECTORY_FILE, f) < 0)
      return;
    win::deleteByHandle(f);
    CloseHandle(f);
  }
  HANDLE dir_;
  std::wstring path_;
};

}  // namespace

std::expected<std::unique_ptr<recordStore>, Error> serviceRecordStore() {
  const auto& dir = A().P.install;
  HANDLE h = CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return std::unexpected(Error("the service\u2019s own folder: " + win::errorText(GetLastError())));
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!GetFileInformationByHandle(h, &fi) || !(fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    CloseHandle(h);
    return std::unexpected(Error("the service\u2019s own folder is not a plain folder"));
  }
  return std::make_unique<installFolderStore>(h, dir.native());
}

}  // namespace heron
