#include "tunnel/setup.h"

namespace heron {

// The set-up comes with the tunnel service; until then it refuses plainly
// instead of pretending success.
Error install(const std::string&) { return Error("the tunnel set-up isn\u2019t part of this build yet"); }

}  // namespace heron
