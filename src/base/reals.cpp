#include "base/reals.hpp"

#include <fast_float/fast_float.h>
#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace tavro {

std::optional<double> read_real(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto r = fast_float::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ptr != text.data() + text.size()) return std::nullopt;
  if (r.ec == std::errc()) return value;
  if (r.ec != std::errc::result_out_of_range) return std::nullopt;
  // Newer fast_float reports what older ones silently rounded; both end as Python's float().
  const size_t e = text.find_first_of("eE");
  const bool negative = text.front() == '-';
  const bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
  if (tiny) return negative ? -0.0 : 0.0;
  return negative ? -std::numeric_limits<double>::infinity()
                  : std::numeric_limits<double>::infinity();
}

ShortestDecimal shortest_decimal(double value) {
  // {fmt}'s default form holds the shortest round-trip digits, laid out either as "ddd.ddd" or
  // as "d.ddde±x"; only the digits and where they stand are kept.
  const std::string text = fmt::format("{}", value);
  ShortestDecimal out{std::signbit(value), "", 0};
  const size_t e = text.find('e');
  const std::string_view mantissa = std::string_view(text).substr(0, e);
  int point = -1;  // digits before the decimal point
  int count = 0;
  for (char c : mantissa) {
    if (c == '.') point = count;
    if (c < '0' || c > '9') continue;
    out.digits.push_back(c);
    ++count;
  }
  if (point < 0) point = count;
  int exponent = point - 1 + (e == std::string::npos ? 0 : std::atoi(text.c_str() + e + 1));
  // Leading zeros ("0.0001") move the first digit; trailing ones ("100") are not digits of it.
  const size_t first = out.digits.find_first_not_of('0');
  if (first == std::string::npos) return {out.negative, "0", 0};
  exponent -= static_cast<int>(first);
  out.digits.erase(0, first);
  out.digits.erase(out.digits.find_last_not_of('0') + 1);
  out.exponent = exponent;
  return out;
}

}  // namespace tavro
