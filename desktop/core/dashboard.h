#pragma once
#include <chrono>
#include <functional>

namespace heron {

// The dashboard role: start-up, then the window (or, in development builds,
// the page host) until it closes. Ends the process with the exit code; the
// background tasks still running never see the state torn down.
[[noreturn]] int runDashboard();

// Connects once the server list has arrived, unless the tunnel is already up;
// gives up after 20 looks half a second apart.
void autoConnectTask();
// The auto-connect task's pause between looks; tests swap it.
std::function<void(std::chrono::milliseconds)>& autoConnectWait();

}  // namespace heron
