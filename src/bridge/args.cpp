/*
 * Reads a bridge call's positional JSON arguments, raising type_error with the 1-based position
 * when one is missing, or with its name when its type is wrong.
 */
#include "bridge/args.hpp"

#include "base/errors.hpp"

namespace tavro {

const Json& Args::at(size_t i) const {
  if (i >= array_.size()) throw type_error("missing argument " + std::to_string(i + 1));
  return array_[i];
}

Json Args::get_or(size_t i, const Json& fallback) const {
  return i < array_.size() ? array_[i] : fallback;
}

const std::string& Args::text(size_t i, const char* name) const {
  const Json& v = at(i);
  if (!v.is_string()) {
    throw type_error(std::string(name) + " must be a text, not " + v.type_name());
  }
  return v.get_ref<const std::string&>();
}

std::optional<std::string> Args::optional_text(size_t i, const char* name) const {
  // Presence is checked first through at, so a left-out argument still raises instead of reading
  // as null.
  if (at(i).is_null()) return std::nullopt;
  return text(i, name);
}

const Json& Args::object(size_t i, const char* name) const {
  return require_object(at(i), name);
}

}  // namespace tavro
