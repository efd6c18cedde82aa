/*
 * Clock and local-calendar helpers: a fractional epoch time from the system clock, local midnights
 * and yyyymmdd dates read through localtime_r, and a time limit phrased in minutes or seconds.
 */
#include "base/time.hpp"

namespace tavro {

namespace {

std::string counted(long long n, const char* unit) {
  return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

}  // namespace

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string duration_words(std::chrono::seconds length) {
  const long long seconds = length.count();
  // Zero is excluded so it reads "0 seconds"; 180 gives "3 minutes" and 90 gives "90 seconds".
  if (seconds != 0 && seconds % 60 == 0) return counted(seconds / 60, "minute");
  return counted(seconds, "second");
}

}  // namespace tavro

namespace tavro {

std::time_t local_midnight(std::time_t now, int offset, std::string* date) {
  std::tm local{};
  localtime_r(&now, &local);
  local.tm_mday += offset;  // mktime normalises the day of the month
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  // -1 lets mktime decide whether daylight saving applies at that midnight, instead of reusing the
  // flag from now.
  local.tm_isdst = -1;
  const std::time_t midnight = std::mktime(&local);
  if (date) {
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
    *date = buf;
  }
  return midnight;
}

int local_date_number(std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

}  // namespace tavro
