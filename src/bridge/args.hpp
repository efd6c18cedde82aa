// Reading the positional JSON arguments of a bridge call. A wrong type raises TypeError with a
// message that names the argument, so the page's error toast says what was wrong.
#pragma once

#include <optional>
#include <string>

#include "base/json_value.hpp"

namespace tavro {

class Args {
 public:
  explicit Args(const Json& array) : array_(array) {}

  size_t size() const { return array_.size(); }
  // The argument at `i`, or `fallback` when the call left it out.
  const Json& at(size_t i) const;
  Json get_or(size_t i, const Json& fallback) const;

  const std::string& text(size_t i, const char* name) const;
  // A text argument that may be null: nothing for null, TypeError for anything but a text.
  std::optional<std::string> optional_text(size_t i, const char* name) const;
  const Json& object(size_t i, const char* name) const;

 private:
  const Json& array_;
};

}  // namespace tavro
