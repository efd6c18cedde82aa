#include "bridge/guarded.hpp"

#include "base/errors.hpp"

namespace tavro {

Json ok_result() {
  Json r = Json::object();
  r["ok"] = true;
  return r;
}

Json error_result(const std::string& text) {
  Json r = Json::object();
  r["ok"] = false;
  r["error"] = text;
  return r;
}

Json guarded(const std::function<Json()>& operation) {
  try {
    return operation();
  } catch (const SupabaseError& e) {
    return error_result(e.what());
  } catch (const std::exception& e) {
    const FailureText f = describe_failure(e);
    return error_result(f.kind + ": " + f.text);
  } catch (...) {
    return error_result("RuntimeError: unknown failure");
  }
}

}  // namespace tavro
