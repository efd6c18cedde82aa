// The bridge boundary: no failure reaches the page except as a result with `ok` false.
#pragma once

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include "backend/supabase_client.hpp"
#include "base/json_value.hpp"
#include "bridge/result.hpp"

namespace tavro {

// Calls `operation`; a failure becomes {"ok": false, "error": …}: a backend failure's text
// alone, any other as "{kind}: {text}".
Json guarded(const std::function<Json()>& operation);

}  // namespace tavro
