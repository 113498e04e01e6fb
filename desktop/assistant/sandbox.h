#pragma once
// The file sandbox: submit a file and follow its report, search reports,
// open a found one, and the run allowance.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/error.h"

namespace heron {

inline constexpr size_t kSandboxMax = 26214400;  // 25 MB
inline constexpr const char* kTooLarge = "files up to 25 MB can be checked";

// Takes the base64 text by value so the caller can hand it over without a copy.
void sandboxSubmit(std::string name, std::string base64);
void sandboxSearch(const std::string& query);
void sandboxOpen(const std::string& job, const std::string& sha256, const std::string& name);
void loadSandboxQuota();

// How reports are followed; tests shorten the waits.
struct sandboxTiming {
  int submitPolls = 120;
  std::chrono::milliseconds submitWait{15000};
  int openPolls = 20;
  std::chrono::milliseconds openWait{10000};
  std::chrono::milliseconds uploadLimit{120000};
};
void setSandboxTiming(const sandboxTiming& t);

// The multipart body for one file part named "file": head, the decoded bytes
// of base64 (standard alphabet, padded), tail; decoded in place, so the bytes
// are held once. Errors are the decoder's or the size refusal.
struct multipart {
  std::string boundary;
  std::string body;
};
std::expected<multipart, Error> fileForm(std::string_view fileName, std::string_view base64);

}  // namespace heron
