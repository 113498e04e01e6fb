#pragma once
#include "core/error.h"

namespace heron {

// Stops the tunnel service if it runs or its heartbeat is live, then waits
// for the heartbeat to go quiet.
Error tunnelDown();

}  // namespace heron
