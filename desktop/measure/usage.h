#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/records.h"

namespace heron {

// Local calendar date n days before now, YYYY-MM-DD.
std::string localDay(int64_t unixSeconds);

void loadUsage();
// Under the state lock: adds the counters' growth to today and rewrites usage.json.
void noteUsage(int64_t since, int64_t rx, int64_t tx);
// Under the state lock: the last seven days, oldest first.
std::vector<dayUse> lastWeek();

}  // namespace heron
