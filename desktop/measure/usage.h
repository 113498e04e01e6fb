#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/records.h"

namespace heron {

// Local calendar date of a moment, YYYY-MM-DD.
std::string localDay(int64_t unixSeconds);
// Local calendar date n days before the local date of now.
std::string localDayBefore(int64_t now, int n);

void loadUsage();
// Under the state lock: adds the counters' growth to today and rewrites usage.json.
void noteUsage(int64_t since, int64_t rx, int64_t tx);
void noteUsage(int64_t since, int64_t rx, int64_t tx, int64_t now);
// Under the state lock: the last seven days, oldest first.
std::vector<dayUse> lastWeek();
std::vector<dayUse> lastWeek(int64_t now);

}  // namespace heron
