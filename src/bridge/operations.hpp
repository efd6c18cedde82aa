// The index of bridge operations and the one entry point both transports use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.hpp"
#include "bridge/api.hpp"
#include "bridge/ops/areas.hpp"

namespace tavro {

const std::vector<Operation>& operations();
const Operation* find_operation(std::string_view name);

struct CallOutcome {
  bool known = false;  // false: no operation of that name (the result says so)
  Json result;
};

// Runs `name` with `args` (which must be a JSON array) under `guarded`. Every call settles: an
// unknown name, arguments that are not an array, the wrong number of arguments and any failure
// inside come back as a result with `ok` false.
CallOutcome call_operation(Api& api, std::string_view name, const Json& args);

}  // namespace tavro
