#include "api/refresh.h"

#include "core/state.h"

namespace heron {

void refresh() {}

void refresher(std::stop_token st) {
  while (!st.stop_requested()) {
    refresh();
    A().kick.wait(std::chrono::seconds(5));
  }
}

}  // namespace heron
