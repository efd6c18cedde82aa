#include "bridge/guarded.hpp"

#include "base/errors.hpp"
#include "settings/phones.hpp"

namespace tavro {

Json guarded(const std::function<Json()>& operation) {
  try {
    return operation();
  } catch (const PhoneRefused& e) {
    // A phone the call names that is not listed, or cannot be saved or removed: the user's words.
    return error_result(e.what());
  } catch (const SupabaseError& e) {
    return e.code() ? error_result(e.what(), *e.code()) : error_result(e.what());
  } catch (const std::exception& e) {
    const FailureText f = describe_failure(e);
    return error_result(f.kind + ": " + f.text);
  } catch (...) {
    return error_result("RuntimeError: unknown failure");
  }
}

}  // namespace tavro
