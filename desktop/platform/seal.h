#pragma once
// Sealing data for the current user (DPAPI on Windows, a per-user key on Linux).
#include <expected>
#include <string>

namespace heron {

// protect=true seals data; false opens a sealed blob. The error is the
// system's text.
std::expected<std::string, std::string> dpapi(const std::string& data, bool protect);

}  // namespace heron
