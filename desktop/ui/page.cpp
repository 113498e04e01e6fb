#include "ui/page.h"

namespace heron {

const std::string* dashboardPage() { return nullptr; }

}  // namespace heron
