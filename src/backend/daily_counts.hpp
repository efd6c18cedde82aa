// Ads and codes stored per local calendar day, for the last weeks' picture. Each day is counted
// by the service (Prefer: count=exact) over [its local midnight, the next one), so a row limit
// never cuts a number. A day that is over never changes: its counts are kept, with the backend's
// address they came from, and only today and days not kept yet are asked again.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "backend/supabase_client.hpp"
#include "base/json_value.hpp"

namespace tavro {

// Longest span the picture asks for, in days.
inline constexpr int DAILY_COUNTS_MAX_DAYS = 90;
// Count requests in flight at once: a first fill of 30 days is 60 counts.
inline constexpr int DAILY_COUNTS_PARALLEL = 4;

struct LocalDay {
  std::string date;       // "YYYY-MM-DD", local
  std::string start_utc;  // its local midnight as UTC "YYYY-MM-DDTHH:MM:SS+00:00"
  std::string end_utc;    // the next day's local midnight, likewise
};

// The `days` local days that end with the one holding `now`, oldest first. Days are calendar
// days, so one with a daylight-saving change has 23 or 25 hours.
std::vector<LocalDay> local_days(int days, std::time_t now);

struct DayCount {
  std::string date;  // "YYYY-MM-DD", local
  int64_t ads = 0;
  int64_t codes = 0;
};

struct DailyCounts {
  std::vector<DayCount> days;  // oldest first
  Json kept;  // what to store: {"backend": url, "days": {date: {"ads", "codes"}}}, past days only
};

// `kept` is what was stored before (anything of another shape, or of another backend, counts as
// nothing kept). Raises the first count's failure; nothing is kept from a failed call.
DailyCounts count_daily(const Supabase& sb, int days, const Json& kept, std::time_t now,
                        int parallel = DAILY_COUNTS_PARALLEL);

}  // namespace tavro
