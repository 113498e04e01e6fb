#pragma once
// What both window hosts say to their page: the script that turns each bound
// name into a promise-returning function, and the handling of one call.
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/window.h"

namespace heron::pagebridge {

// The bound functions in the order they were bound, which is the order the
// page sees them in.
class handlers {
 public:
  using entry = std::pair<std::string, windowHost::handler>;
  handlers() = default;
  handlers(std::initializer_list<entry> l) {
    for (auto& e : l) (*this)[e.first] = e.second;
  }
  // The handler bound to name; a new name goes last, a bound one keeps its place.
  windowHost::handler& operator[](const std::string& name) {
    for (auto& e : list_)
      if (e.first == name) return e.second;
    return list_.emplace_back(name, nullptr).second;
  }
  const windowHost::handler* find(const std::string& name) const {
    for (auto& e : list_)
      if (e.first == name) return &e.second;
    return nullptr;
  }
  auto begin() const { return list_.begin(); }
  auto end() const { return list_.end(); }

 private:
  std::vector<entry> list_;
};

// The largest call message either window host takes: a 25 MB file in base64
// (about 35 MB) fits, far more is refused with kTooLargeCall, in the page
// before it is sent and again here.
inline constexpr size_t kMessageLimit = size_t(40) << 20;
inline constexpr const char* kTooLargeCall = "that’s more than Tarn takes in one call (40 MB)";

// How a call's promise settles: by the reply to the message itself, when the
// channel's postMessage returns a promise of the reply text (see reply); or
// by a message the host posts back on the channel, a "message" event whose
// data is text (see message). Neither costs the page a script to compile for
// every call, as answers run as scripts did.
enum class settleBy { reply, message };

// The script for the names in hs. Calls go out as JSON text
// {nonce, id, name, args} through channel (a script expression with a
// postMessage method); when skipIf (a script condition, may be empty) holds,
// the script defines nothing.
std::string script(const handlers& hs, const std::string& nonce, const std::string& channel, const std::string& skipIf,
                   settleBy how);

// Runs the call that message text carries and gives the reply text for
// settleBy::reply, JSON [true, value] or [false, "why"]; nothing when the
// text is not a call of this page (another nonce, no whole-number id).
std::optional<std::string> reply(const std::string& text, const std::string& nonce, const handlers& hs);

// The same, for settleBy::message: JSON [id, true, value] or [id, false, "why"].
std::optional<std::string> message(const std::string& text, const std::string& nonce, const handlers& hs);

}  // namespace heron::pagebridge
