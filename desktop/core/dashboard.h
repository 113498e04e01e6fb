#pragma once
#include <chrono>
#include <functional>

namespace heron {

// The dashboard role's start-up; returns the exit code.
int runDashboard();

// Connects once the server list has arrived, unless the tunnel is already up;
// gives up after 20 looks half a second apart.
void autoConnectTask();
// The auto-connect task's pause between looks; tests swap it.
std::function<void(std::chrono::milliseconds)>& autoConnectWait();

}  // namespace heron
