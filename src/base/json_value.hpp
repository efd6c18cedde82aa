// The two readings of JSON values that every operation shares: truth and integer.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tavro {

using Json = nlohmann::ordered_json;

// false, null, 0, "", [] and {} are false; everything else is true.
bool json_truth(const Json& v);

// A number is cut toward zero, true is 1 and false 0, a text must hold an optionally signed
// decimal integer with optional surrounding white space. Anything else raises a ValueError
// (or TypeError for the wrong kind of value).
int64_t json_integer(const Json& v);

// `v` itself when it is an object; otherwise TypeError "{what} must be an object, not …".
const Json& require_object(const Json& v, const char* what);

// Serialise for the wire or the settings file: invalid UTF-8 never throws, it becomes U+FFFD.
// Text members of an object that need no escaping (see json_verbatim) are copied whole.
std::string json_text(const Json& v, int indent = -1, bool ascii = false);

// Whether JSON writes `text` between its quotes as it is: printable ASCII with no quote and no
// backslash, as Base64 and a picture's data URI always are.
bool json_verbatim(std::string_view text);

// The value, or null when there is none.
template <typename T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace tavro
