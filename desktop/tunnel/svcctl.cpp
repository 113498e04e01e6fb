#include "tunnel/svcctl.h"

namespace heron {

// The service is registered by the set-up, which this build does not carry
// yet: no service exists, so it reads as stopped and cannot be stopped.
int serviceState() { return 1; }

Error stopService() { return Error("the Tarn Tunnel service isn\u2019t part of this build yet"); }

}  // namespace heron
