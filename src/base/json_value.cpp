#include "base/json_value.hpp"

#include <cmath>
#include <limits>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace tavro {

bool json_truth(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<uint64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return !v.empty();
  }
  return false;
}

namespace {

int64_t integer_from_text(const std::string& raw) {
  const std::string s = trim(raw);
  size_t pos = 0;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
  const bool has_digits = pos < s.size();
  for (size_t i = pos; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') {
      throw value_error("invalid literal for int() with base 10: '" + raw + "'");
    }
  }
  if (!has_digits) throw value_error("invalid literal for int() with base 10: '" + raw + "'");
  try {
    return std::stoll(s);
  } catch (const std::out_of_range&) {
    throw value_error("integer out of range: '" + raw + "'");
  }
}

}  // namespace

int64_t json_integer(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return v.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return v.get<int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        throw value_error("integer out of range: " + std::to_string(u));
      }
      return static_cast<int64_t>(u);
    }
    case Json::value_t::number_float: {
      const double d = std::trunc(v.get<double>());
      if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) {
        throw value_error("cannot convert float " + v.dump() + " to integer");
      }
      return static_cast<int64_t>(d);
    }
    case Json::value_t::string:
      return integer_from_text(v.get_ref<const std::string&>());
    default:
      throw type_error(std::string("int() argument must be a string or a number, not '") +
                       v.type_name() + "'");
  }
}

const Json& require_object(const Json& v, const char* what) {
  if (!v.is_object()) {
    throw type_error(std::string(what) + " must be an object, not " + v.type_name());
  }
  return v;
}

std::string json_text(const Json& v, int indent, bool ascii) {
  return v.dump(indent, ' ', ascii, Json::error_handler_t::replace);
}

}  // namespace tavro
