#pragma once
// The dashboard's control of the tunnel service.
#include <cstdint>
#include <expected>
#include <memory>

#include "core/error.h"
#include "platform/svcctl.h"

namespace heron {

// The service "HeronVPNTunnel" opened with the given rights.
std::expected<std::unique_ptr<svc::service>, Error> openSvc(uint32_t access);
// The service's current state; 1 (stopped) when it cannot be learned.
int serviceState();
// Asks the service manager to start the service; does not wait for the tunnel.
Error startService();
// Asks the service to stop and waits up to about 15 seconds.
Error stopService();

}  // namespace heron
