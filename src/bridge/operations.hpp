// The index of bridge operations and the one entry point both transports use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.hpp"
#include "core/api.hpp"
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

// The window's transport: one posted message {"name": …, "args": […]} → the result's JSON text;
// a message of another shape answers "TypeError: malformed bridge message".
std::string answer_window_message(Api& api, const std::string& message);

// The HTTP transport: the status and the result of POST /api/<name> with `body`. 401
// "unauthorized" when the caller did not prove the token, 404 for an unknown name, 400 for a
// body that is not a JSON array, else 200 and the operation's result.
struct HttpCallAnswer {
  int status = 200;
  Json result;
};
HttpCallAnswer answer_http_call(Api& api, std::string_view name, const std::string& body,
                                bool authorized);

}  // namespace tavro
