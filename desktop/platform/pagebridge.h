#pragma once
// What both window hosts say to their page: the script that turns each bound
// name into a promise-returning function, and the handling of one call.
#include <map>
#include <optional>
#include <string>

#include "platform/window.h"

namespace heron::pagebridge {

using handlers = std::map<std::string, windowHost::handler>;

// The script for the names in hs. Calls go out as JSON text
// {nonce, id, name, args} through channel (a script expression with a
// postMessage method); when skipIf (a script condition, may be empty) holds,
// the script defines nothing. Promises settle through window.__heronSettle.
std::string script(const handlers& hs, const std::string& nonce, const std::string& channel,
                   const std::string& skipIf = "");

// Runs the call that message text carries and gives the script that settles
// its promise; nothing when the text is not a call of this page (another
// nonce, no whole-number id).
std::optional<std::string> answer(const std::string& text, const std::string& nonce, const handlers& hs);

}  // namespace heron::pagebridge
