#pragma once
// The one request function for the backend.
#include <optional>
#include <string>

#include "core/error.h"
#include "core/jsonutil.h"
#include "platform/http.h"

namespace heron {

// The backend origin: the development setting when set, else the build's.
std::string apiBase();
// Why the backend address may not be used (empty when it may): requests made
// outside call check it too.
Error baseProblem();
// The shared 20-second client used by call.
HttpClient& apiClient();
// Replaces the shared client (tests); nullptr restores the real one.
void setApiClient(std::unique_ptr<HttpClient> c);
// Lets go of the kept connections: when the tunnel comes up or goes down the
// routes change, and a connection kept from before may lead nowhere (it
// would hang until the time limit). Requests under way finish on theirs.
void dropConnections();

inline constexpr size_t kReplyLimit = 4194304;
inline constexpr const char* kUserAgent = "HeronVPN-Windows/2.8.0";
inline constexpr const char* kUnreachable = "couldn\u2019t reach Tarn. Check your internet connection";

// Sends method path with an optional JSON body; on a reply below 300 decodes
// it into out when given. Errors are fit for the user; a status of 300 or
// more gives an apiErr.
Error call(const std::string& method, const std::string& path, const std::optional<json>& body,
           json* out);

}  // namespace heron
