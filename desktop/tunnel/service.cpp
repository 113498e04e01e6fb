#include "tunnel/service.h"

#include <cstdio>

namespace heron {

// The service and its set-up come with the tunnel work; until then both
// refuse plainly instead of pretending success.
Error install(const std::string&) {
  return Error("the tunnel set-up isn\u2019t part of this build yet");
}

int runServiceRole() {
  std::fprintf(stderr, "HeronVPN: the tunnel service isn't available in this build yet\n");
  return 1;
}

}  // namespace heron
