#pragma once
// The dashboard's control of the tunnel service.
#include "core/error.h"

namespace heron {

// The service's current state; 1 (stopped) when it cannot be learned.
int serviceState();
// Asks the service to stop and waits up to about 15 seconds.
Error stopService();

}  // namespace heron
