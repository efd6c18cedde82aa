#include "backend/behaviour_config.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/errors.hpp"
#include "base/reals.hpp"
#include "base/text.hpp"

namespace tavro {

namespace {

using Type = ConfigSetting::Type;

const char* const kPairs[][2] = {
    {"dwell_min", "dwell_max"},
    {"swipe_duration_min", "swipe_duration_max"},
    {"post_swipe_delay_min", "post_swipe_delay_max"},
    {"long_pause_every_min", "long_pause_every_max"},
    {"long_pause_min", "long_pause_max"},
    {"carousel_delay_min", "carousel_delay_max"},
};

// A decimal real as Python's float() reads it (sign, digits, point, exponent, inf, nan), the
// same whatever the process locale says a decimal point is.
double real_from_text(const std::string& raw) {
  const std::string s = trim(raw);
  std::string_view text = s;
  // One "+" before the number is allowed, "+-" is not.
  if (!text.empty() && text.front() == '+' && text.substr(1, 1) != "-") text.remove_prefix(1);
  const std::optional<double> value = read_real(text);
  if (!value) throw value_error("could not convert string to float: '" + raw + "'");
  return *value;
}

double real_of(const Json& v, const char* key) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return v.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return v.get<double>();
    case Json::value_t::string:
      return real_from_text(v.get<std::string>());
    default:
      throw type_error(std::string(key) + " must be a number, not " + v.type_name());
  }
}

int64_t integer_of(const Json& v, const char* key) {
  const double d = real_of(v, key);
  if (!std::isfinite(d)) throw value_error(std::string("cannot convert ") + key + " to integer");
  const double rounded = std::nearbyint(d);  // the default rounding: ties to even
  // Past ±2^63 the conversion has no defined result; such a setting is refused instead.
  if (std::fabs(rounded) >= 9223372036854775808.0) {
    throw value_error(std::string(key) + " is too large for an integer: " + format_real(d));
  }
  return static_cast<int64_t>(rounded);
}

std::string written(const Json& v) {
  return v.is_number_float() ? format_real(v.get<double>()) : json_text(v);
}

}  // namespace

const std::vector<ConfigSetting>& config_settings() {
  static const std::vector<ConfigSetting> table = {
      {"dwell_min", Type::real, 3.5},
      {"dwell_max", Type::real, 9.0},
      {"swipe_duration_min", Type::real, 0.45},
      {"swipe_duration_max", Type::real, 0.75},
      {"swipe_jitter_px", Type::integer, 30},
      {"post_swipe_delay_min", Type::real, 2.0},
      {"post_swipe_delay_max", Type::real, 3.5},
      {"long_pause_every_min", Type::integer, 15},
      {"long_pause_every_max", Type::integer, 25},
      {"long_pause_min", Type::integer, 20},
      {"long_pause_max", Type::integer, 60},
      {"session_max_minutes", Type::integer, 180},
      {"carousel_capture", Type::boolean, 1},
      {"carousel_max_slides", Type::integer, 10},
      {"carousel_delay_min", Type::real, 1.2},
      {"carousel_delay_max", Type::real, 2.5},
      {"config_poll_videos", Type::integer, 10},
      {"capture_frames", Type::integer, 3},
      {"browse_slideshows", Type::boolean, 1},
      {"browse_slideshow_chance", Type::real, 0.18},
      {"browse_slideshow_max", Type::integer, 3},
      {"like_niche_ads", Type::boolean, 0},
      {"like_chance", Type::real, 0.4},
      {"like_max_per_window", Type::integer, 50},
      {"like_window_minutes", Type::integer, 120},
  };
  return table;
}

Json config_defaults() {
  Json out = Json::object();
  for (const auto& s : config_settings()) {
    switch (s.type) {
      case Type::real:
        out[s.key] = s.fallback;
        break;
      case Type::integer:
        out[s.key] = static_cast<int64_t>(s.fallback);
        break;
      case Type::boolean:
        out[s.key] = s.fallback != 0;
        break;
    }
  }
  return out;
}

Json convert_config_fields(const Json& fields) {
  require_object(fields, "fields");
  Json out = Json::object();
  for (const auto& s : config_settings()) {
    auto it = fields.find(s.key);
    if (it == fields.end()) continue;
    switch (s.type) {
      case Type::real:
        out[s.key] = real_of(*it, s.key);
        break;
      case Type::integer:
        out[s.key] = integer_of(*it, s.key);
        break;
      case Type::boolean:
        out[s.key] = json_truth(*it);
        break;
    }
  }
  return out;
}

std::optional<std::string> check_config_pairs(const Json& converted) {
  for (const auto& [lo, hi] : kPairs) {
    if (!converted.contains(lo) || !converted.contains(hi)) continue;
    const Json& a = converted[lo];
    const Json& b = converted[hi];
    if (a.get<double>() > b.get<double>()) {
      return std::string(lo) + " must be \u2264 " + hi + " (" + written(a) + " > " + written(b) +
             ")";
    }
  }
  return std::nullopt;
}

std::string format_real(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits and their exponent, then laid out by Python's rule.
  const ShortestDecimal shortest = shortest_decimal(value);
  const std::string sign = shortest.negative ? "-" : "";
  const std::string& digits = shortest.digits;
  const int exponent = shortest.exponent;
  if (exponent < -4 || exponent >= 16) {
    std::string mantissa = digits.substr(0, 1);
    if (digits.size() > 1) mantissa += "." + digits.substr(1);
    char exp[16];
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return sign + mantissa + exp;
  }
  if (exponent < 0)
    return sign + "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  const auto whole = static_cast<size_t>(exponent) + 1;
  if (digits.size() <= whole) return sign + digits + std::string(whole - digits.size(), '0') + ".0";
  return sign + digits.substr(0, whole) + "." + digits.substr(whole);
}

}  // namespace tavro
