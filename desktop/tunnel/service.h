#pragma once

namespace heron {

// The --service role; returns the exit code.
int runServiceRole();

}  // namespace heron
