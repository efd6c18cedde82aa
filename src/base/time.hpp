#pragma once

#include <ctime>
#include <chrono>
#include <string>

namespace tavro {

// Seconds since the Unix epoch, with a fraction.
double now_seconds();

// The one reader of the local calendar day, for everything counted "today":
// local midnight `offset` days from the day of `now` (a day with a daylight-saving change has 23
// or 25 hours), and, when asked, that day's date "YYYY-MM-DD" in `date`;
std::time_t local_midnight(std::time_t now, int offset, std::string* date = nullptr);
// and the local date of `now` as the number yyyymmdd.
int local_date_number(std::time_t now);
// A time limit in the user's words: whole minutes as minutes ("3 minutes", "1 minute"), any
// other length as seconds ("90 seconds").
std::string duration_words(std::chrono::seconds length);

}  // namespace tavro
