#include "connection/connect.h"

#include <chrono>
#include <thread>

#include "tunnel/beat.h"
#include "tunnel/svcctl.h"

namespace heron {

Error tunnelDown() {
  if (serviceState() != 1 || readBeat().second) {
    if (auto e = stopService()) return e;
  }
  for (int i = 0; i < 20 && readBeat().second; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  return {};
}

}  // namespace heron
