#pragma once
#include <string>

namespace heron {

// An error is a message fit for the user; empty means success. A reply with a
// status of 300 or more (apiErr) also carries its status.
struct Error {
  std::string msg;
  int status = 0;

  Error() = default;
  Error(std::string m, int s = 0) : msg(std::move(m)), status(s) {}
  Error(const char* m) : msg(m) {}
  explicit operator bool() const { return !msg.empty(); }
  bool isApi() const { return status != 0; }
  const std::string& text() const { return msg; }
};

inline Error apiErr(int status, std::string msg) { return Error(std::move(msg), status); }

}  // namespace heron
