#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/records.h"

namespace heron {

// The service layer and the clock as the connect flow sees them; tests swap
// them for fakes, everything else uses the real ones.
struct tunnelHooks {
  std::function<bool()> haveWintun;
  std::function<bool()> setupNeeded;
  std::function<Error()> runSetup;
  std::function<int()> serviceState;
  std::function<Error()> startService;
  std::function<Error()> stopService;
  std::function<void(std::chrono::milliseconds)> sleep;
};
tunnelHooks realTunnelHooks();
// The hooks in use; set them only while no connect or disconnect runs.
tunnelHooks& hooks();

// Run about 1.5 seconds after a connect succeeds: the speed test, unless a
// test replaces it; nothing runs while it is empty.
std::function<void()>& speedTestHook();

// Stops the tunnel service if it runs or its heartbeat is live, then waits
// for the heartbeat to go quiet. With lowerLeft, what a tunnel that died
// left behind (its block, route and DNS) is undone too, by a start of the
// service that runs no tunnel; a connect needs none, as its own start does it.
Error tunnelDown(bool lowerLeft = true);

// The server with this id, else the automatic choice; nothing when no
// server is listed. Takes the state lock itself.
std::optional<server> pickServer(const std::string& want);

// Connects to want (empty: automatic); the outcome shows in the state.
void doConnect(const std::string& want);

// Where the time of the last connect that reached a handshake went, in
// milliseconds (for the connect benchmark).
struct connectSteps {
  double device = 0, setup = 0, stop = 0, spec = 0, start = 0, handshake = 0, total = 0;
};
connectSteps lastConnectSteps();
void doDisconnect();
// Makes every connect under way give way and take down what it started
// (a disconnect or a sign-out came after it).
void overtakeConnects();

// Drops a pending pause resume; every connect starts with it.
void cancelPause();
// Keeps the Wi-Fi watch from reconnecting on the network the user left.
void noteManualDisconnect();

}  // namespace heron
