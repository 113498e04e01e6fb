#include "core/dashboard.h"

#include <cstdio>

namespace heron {

int runDashboard() {
  std::fprintf(stderr, "HeronVPN: the dashboard window isn't available in this build yet\n");
  return 1;
}

}  // namespace heron
