#pragma once
#include <expected>
#include <string>

#include "core/error.h"

namespace heron {

void doLogin(const std::string& email, const std::string& password);
void doLogout();
Error ensureDevice();
struct keyTexts {
  std::string priv, pub;  // standard base64 with padding
};
std::expected<keyTexts, Error> newKeys();
// The host name followed by " (app)", or "Windows PC (app)".
std::string deviceName(const std::string& host);

}  // namespace heron
