/*
 * Joins every area's operation table into one index and runs calls by name for both transports.
 * The window passes a JSON message and the HTTP side passes a name and body; each shapes its own
 * rejections and then goes through call_operation, which checks arity and runs the handler under
 * guarded.
 */
#include "bridge/operations.hpp"

#include "base/errors.hpp"
#include "bridge/guarded.hpp"
#include "bridge/result.hpp"

namespace tavro {

// Every operation the page can call, area by area. Only operations that are built are listed;
// any other name answers "unknown operation".
const std::vector<Operation>& operations() {
  // Built once, on the first call.
  static const std::vector<Operation> index = [] {
    std::vector<Operation> all;
    for (const auto& area :
         {app_operations(), phone_operations(), phones_operations(), tools_operations(),
          backend_operations(), poster_operations(), setup_operations(), signing_operations(),
          proxy_operations(), update_operations()}) {
      // Lookup follows this order; find_operation returns the first match, so a name repeated in a
      // later area is never reached.
      all.insert(all.end(), area.begin(), area.end());
    }
    return all;
  }();
  return index;
}

const Operation* find_operation(std::string_view name) {
  for (const auto& op : operations()) {
    if (op.name == name) return &op;
  }
  return nullptr;
}

namespace {

// plural(1, "argument") gives "1 argument"; plural(2, "argument") gives "2 arguments".
std::string plural(size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

void check_arity(const Operation& op, size_t given) {
  const std::string name(op.name);
  if (given < op.required) {
    // With required 2 and one argument given: "name() missing 1 required argument".
    throw type_error(name + "() missing " + plural(op.required - given, "required argument"));
  }
  if (given > op.total) {
    // With total 3 and four given: "name() takes 3 arguments but 4 were given".
    throw type_error(name + "() takes " + plural(op.total, "argument") + " but " +
                     std::to_string(given) + (given == 1 ? " was" : " were") + " given");
  }
}

}  // namespace

CallOutcome call_operation(Api& api, std::string_view name, const Json& args) {
  const Operation* op = find_operation(name);
  // An unknown name is answered outside guarded and marks the outcome unknown.
  if (op == nullptr) return {false, error_result("unknown operation: " + std::string(name))};
  if (!args.is_array()) {
    return {true, error_result("TypeError: the arguments must be a JSON array")};
  }
  // Arity is checked inside guarded, so its type_error comes back as a "kind: text" result.
  return {true, guarded([&] {
            check_arity(*op, args.size());
            return op->handler(api, Args(args));
          })};
}

std::string answer_window_message(Api& api, const std::string& message) {
  // With exceptions off, a parse failure yields a discarded value instead of throwing.
  const auto parsed = Json::parse(message, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("name") ||
      !parsed["name"].is_string()) {
    return json_text(error_result("TypeError: malformed bridge message"));
  }
  // A message without "args" calls with no arguments; a non-array value is refused by
  // call_operation.
  const Json args = parsed.value("args", Json::array());
  return json_text(call_operation(api, parsed["name"].get<std::string>(), args).result);
}

HttpCallAnswer answer_http_call(Api& api, std::string_view name, const std::string& body,
                                bool authorized) {
  if (!authorized) return {401, error_result("unauthorized")};
  // Checked before the body is parsed, so an unknown name answers 404 even with a bad body.
  if (find_operation(name) == nullptr) {
    return {404, error_result("unknown operation: " + std::string(name))};
  }
  const Json args = Json::parse(body, nullptr, false);
  if (args.is_discarded() || !args.is_array()) {
    return {400, error_result("TypeError: the request body must be a JSON array")};
  }
  return {200, call_operation(api, name, args).result};
}

}  // namespace tavro
