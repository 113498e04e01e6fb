#include "platform/window.h"

namespace heron {

// The WebView2 host needs COM declarations of our own; until it lands the
// dashboard reports that its window cannot be created.
std::expected<std::unique_ptr<windowHost>, Error> windowHost::create(const windowOptions&) {
  return std::unexpected(Error("the dashboard window isn\u2019t part of this build yet"));
}

}  // namespace heron
