#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/records.h"

namespace heron {

// The probe's view of the network and the clock; tests swap them.
struct pingHooks {
  // Completes a TCP handshake to "host:port" within the limit, then closes.
  std::function<bool(const std::string& address, std::chrono::milliseconds limit)> touch;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};
pingHooks& pingerHooks();

// Where a server is probed: its endpoint (bracketed when it holds a colon)
// and port 443.
std::string probeAddress(const std::string& endpoint);
// The best connect time of three attempts in whole milliseconds (at least
// 1), or 0 when none reached the server.
int64_t probe(const server& s);
// One round over the state's servers, published whole when every probe is
// done; gives how many servers it probed.
size_t pingCycle();
// Probes for ever: 20 seconds between rounds, 3 while no server is listed.
void pinger();

}  // namespace heron
