#pragma once
#include "tunnel/beat.h"

namespace heron {

void loadSessions();
// Under the state lock: records a session when a tunnel seen up is now down.
void noteSession(bool up, const beat& b);
// Takes the lock itself; deletes both history files, then refreshes.
void clearHistory();

}  // namespace heron
