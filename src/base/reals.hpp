// Reals read and written the same way whatever the process locale says a decimal point is, and
// on every standard library we build with: Apple's libc++ has no floating-point from_chars or
// to_chars at the oldest macOS we run on, so neither is used.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavro {

// The whole of `text` as a decimal real (digits, point, exponent, "inf", "nan"), or nothing when
// any of it is not part of the number. No leading "+" and no white space: callers decide those.
// A value too large for a double is ±inf, one too small ±0, as Python's float() reads them.
std::optional<double> read_real(std::string_view text);

// The shortest digits that read back to `value` (finite), with the power of ten of the first
// digit: 0.45 → {false, "45", -1}; 1e16 → {false, "1", 16}; 0.0 → {false, "0", 0}.
struct ShortestDecimal {
  bool negative;
  std::string digits;
  int exponent;
};
ShortestDecimal shortest_decimal(double value);

}  // namespace tavro
