#pragma once

namespace heron {

// The dashboard role's start-up; returns the exit code.
int runDashboard();

}  // namespace heron
