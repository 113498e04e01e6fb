#include "core/account.h"

#include <atomic>

#include "core/state.h"
#include "platform/seal.h"
#include "platform/sys.h"

namespace heron {

namespace {
std::atomic<uint64_t> saveCounter{0};
}  // namespace

void load() {
  auto& a = A();
  auto blob = sys::readFile(a.P.account);
  if (!blob) return;
  auto plain = dpapi(*blob, false);
  if (!plain) return;
  json j = parseJson(*plain);
  if (j.is_discarded()) return;
  // The companion reloads while its other threads read the record.
  saved next;
  {
    std::lock_guard l(a.mu);
    next = a.sv;
  }
  fromJson(j, next);
  std::lock_guard l(a.mu);
  a.sv = std::move(next);
}

void save() {
  auto& a = A();
  if (sys::makeDirs(a.P.local, 0700)) return;
  saved copy;
  {
    std::lock_guard l(a.mu);
    copy = a.sv;
  }
  // Bad UTF-8 from the backend must not stop the save; it is replaced.
  std::string text = toJson(copy).dump(-1, ' ', false, ojson::error_handler_t::replace);
  auto sealed = dpapi(text, true);
  if (!sealed) return;
  // A unique temporary name per writer: the dashboard and the companion, and
  // tasks within each, may save at once, and the last rename wins whole.
  std::string suffix = ".tmp-" + std::to_string(sys::pid()) + "-" + std::to_string(saveCounter++);
  (void)sys::writeFileAtomic(a.P.account, *sealed, 0600, suffix);
}

}  // namespace heron
