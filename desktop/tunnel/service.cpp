#include "tunnel/service.h"

#include <cstdio>

namespace heron {

int runServiceRole() {
  std::fprintf(stderr, "HeronVPN: the tunnel service isn't available in this build yet\n");
  return 1;
}

}  // namespace heron
