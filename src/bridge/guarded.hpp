// The bridge boundary: no failure reaches the page except as a result with `ok` false.
#pragma once

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include "base/json_value.hpp"
#include "base/result.hpp"

namespace tavro {

// A backend failure. Its text is written for the user and reaches the page unchanged.
class SupabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Calls `operation`; a failure becomes {"ok": false, "error": …}: a backend failure's text
// alone, any other as "{kind}: {text}".
Json guarded(const std::function<Json()>& operation);

}  // namespace tavro
