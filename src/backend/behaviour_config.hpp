// The tools' behaviour config (row 1 of tavro_config): its 25 settings with their types and
// defaults, and the conversion and checks applied to what the page saves.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json_value.hpp"

namespace tavro {

struct ConfigSetting {
  const char* key;
  enum class Type { real, integer, boolean } type;
  double fallback;  // the default; booleans as 0 or 1
};

const std::vector<ConfigSetting>& config_settings();
// {key: default, ...} in table order, each of its own type.
Json config_defaults();

// Converts the known keys present in `fields` (in table order; others dropped). Raises
// ValueError or TypeError for a value that is not a number where one is needed.
Json convert_config_fields(const Json& fields);

// "{lo} must be ≤ {hi} ({lo value} > {hi value})" for the first min/max pair, both present,
// whose minimum exceeds its maximum.
std::optional<std::string> check_config_pairs(const Json& converted);

// A real as Python writes it: shortest round-trip digits, integral values with ".0",
// exponent form from 1e16 and below 1e-4 ("1e+16", "1e-05").
std::string format_real(double value);

}  // namespace tavro
