/*
 * Keeps daily traffic totals keyed by local date text, built from the tunnel heartbeat's
 * cumulative counters, and stores them as a JSON array in the usage file. loadUsage fills the
 * table and decides whether later writes are allowed. noteUsage turns each counter reading into an
 * increment for today, prunes old days and rewrites the file. lastWeek reads seven days out. The
 * last session start and counter values are kept in the app state between calls.
 */
#include "measure/usage.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "core/state.h"
#include "core/strictjson.h"
#include "platform/sys.h"

namespace heron {

namespace {

std::chrono::year_month_day localDate(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  // tm counts years from 1900 and months from 0, hence the offsets.
  return std::chrono::year_month_day{std::chrono::year(tm.tm_year + 1900),
                                     std::chrono::month(unsigned(tm.tm_mon + 1)),
                                     std::chrono::day(unsigned(tm.tm_mday))};
}

std::string dayText(std::chrono::year_month_day d) {
  char buf[16];
  // Zero padding makes every text 10 characters that sort in date order.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(d.year()), unsigned(d.month()), unsigned(d.day()));
  return buf;
}

void writeUsage(app& a) {
  ojson list = ojson::array();
  for (auto& [day, d] : a.usageTable) list.push_back(toJson(d));
  writeLocalJson(a.P.usage, list);
}

}  // namespace

std::string localDay(int64_t unixSeconds) { return dayText(localDate(unixSeconds)); }

std::string localDayBefore(int64_t now, int n) {
  // Calendar arithmetic, so a daylight-saving change never skips or repeats a day.
  auto d = std::chrono::sys_days(localDate(now)) - std::chrono::days(n);
  return dayText(std::chrono::year_month_day(d));
}

void loadUsage() {
  auto& a = A();
  auto text = sys::readFile(a.P.usage);
  if (!text) {
    // A file that exists but cannot be read must not be overwritten later.
    a.usageLoaded = !sys::exists(a.P.usage);
    return;
  }
  a.usageLoaded = true;

  json j = parseJson(*text);
  std::vector<dayUse> days;
  // One entry failing the strict read rejects the whole file, and nothing of it is loaded.
  bool good = j.is_array();
  if (good) {
    for (auto& e : j) {
      dayUse d;
      strictObj o(e);
      o.get("day", d.Day);
      o.get("down", d.Down);
      o.get("up", d.Up);
      if (!o.ok()) {
        good = false;
        break;
      }
      days.push_back(std::move(d));
    }
  }
  if (!good) {
    // The next write replaces the damaged file; keep a copy of what it held.
    fs::path bad = a.P.usage;
    bad += ".bad";
    (void)sys::writeFile(bad, *text, 0600);
    return;
  }
  // Later entries for the same day overwrite earlier ones.
  for (auto& d : days) a.usageTable[d.Day] = d;
}

void noteUsage(int64_t since, int64_t rx, int64_t tx) { noteUsage(since, rx, tx, unixNow()); }

void noteUsage(int64_t since, int64_t rx, int64_t tx, int64_t now) {
  auto& a = A();
  // A zero since means no session. Forgetting it makes the next reading of any session count from
  // zero.
  if (since == 0) {
    a.useSince = 0;
    return;
  }
  if (since != a.useSince) {
    a.useSince = since;
    a.useRX = a.useTX = 0;
  }
  int64_t down = rx - a.useRX, up = tx - a.useTX;
  // A counter that went back means a reset, so the full values of both count: with rx 7000 stored,
  // a reading of 3000 adds 3000.
  if (down < 0 || up < 0) {
    down = rx;
    up = tx;
  }
  a.useRX = rx;
  a.useTX = tx;
  if (down == 0 && up == 0) return;

  std::string today = localDay(now);
  auto& entry = a.usageTable[today];
  entry.Day = today;
  entry.Down += down;
  entry.Up += up;

  std::string cutoff = localDayBefore(now, 60);
  // The text comparison works because padded dates sort as dates.
  std::erase_if(a.usageTable, [&](const auto& kv) { return kv.first < cutoff; });
  // A process that never loaded the file only updates memory.
  if (a.usageLoaded) writeUsage(a);
}

std::vector<dayUse> lastWeek() { return lastWeek(unixNow()); }

std::vector<dayUse> lastWeek(int64_t now) {
  auto& a = A();
  std::vector<dayUse> out;
  for (int n = 6; n >= 0; n--) {
    std::string day = localDayBefore(now, n);
    auto it = a.usageTable.find(day);
    out.push_back(it != a.usageTable.end() ? it->second : dayUse{day, 0, 0});
  }
  // Days are built oldest first already; sorting by text keeps that order.
  std::sort(out.begin(), out.end(), [](const dayUse& x, const dayUse& y) { return x.Day < y.Day; });
  return out;
}

}  // namespace heron
