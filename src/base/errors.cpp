/*
 * Gives every failure a kind name and text. errno values become FileNotFoundError, PermissionError
 * or OSError. Any exception is classed by its dynamic type, tested from the most specific type
 * down, and a Failure keeps its own kind.
 */
#include "base/errors.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

namespace tavro {

Failure errno_failure(int err, const std::string& what) {
  std::string text = std::strerror(err);
  if (!what.empty()) text += ": " + what;
  // A missing program or file is told apart from other refusals by its kind.
  switch (err) {
    case ENOENT:
      return {"FileNotFoundError", text};
    case EACCES:
    case EPERM:
      return {"PermissionError", text};
    default:
      return os_error(text);
  }
}

FailureText describe_failure(const std::exception& e) {
  // Failure derives from runtime_error, so it must be tested before any broader type.
  if (const auto* f = dynamic_cast<const Failure*>(&e)) return {f->kind(), f->what()};
  // filesystem_error derives from system_error, so it comes first and keeps the path in its text.
  if (const auto* fs = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
    std::string text = fs->code().message();
    if (!fs->path1().empty()) text += ": " + fs->path1().string();
    return {"OSError", text};
  }
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) {
    return {"OSError", se->code().message()};
  }
  // The JSON type_error derives from the JSON exception tested next, so this order keeps it a
  // TypeError.
  if (dynamic_cast<const nlohmann::json::type_error*>(&e) != nullptr)
    return {"TypeError", e.what()};
  if (dynamic_cast<const nlohmann::json::exception*>(&e) != nullptr)
    return {"ValueError", e.what()};
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return {"MemoryError", "out of memory"};
  if (dynamic_cast<const std::invalid_argument*>(&e) != nullptr) return {"ValueError", e.what()};
  if (dynamic_cast<const std::out_of_range*>(&e) != nullptr) return {"ValueError", e.what()};
  // Anything unmatched, including other logic errors, ends as RuntimeError.
  return {"RuntimeError", e.what()};
}

}  // namespace tavro
