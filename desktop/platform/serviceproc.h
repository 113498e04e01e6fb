#pragma once
// The service process's own set-up, done first thing in the service role.

namespace heron {

// Leaves the folder the process was started in for the system's own (Linux
// "/", Windows the system folder), so no folder another account can change
// stays in use, and keeps the process's memory, which holds the tunnel's
// private key, out of core files and crash dumps. On Linux this also keeps
// other accounts from tracing the process or reading its /proc files.
void prepareServiceProcess();

}  // namespace heron
