// Failures that carry a kind name. The bridge turns any failure that escapes an operation into
// "{kind}: {text}", so every failure we raise says which kind it is; failures raised by the
// standard library are given one by `describe_failure`.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace tavro {

class Failure : public std::runtime_error {
 public:
  Failure(std::string kind, const std::string& text)
      : std::runtime_error(text), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// Wrong type or number of arguments.
inline Failure type_error(const std::string& text) {
  return {"TypeError", text};
}
// Right type, unusable value.
inline Failure value_error(const std::string& text) {
  return {"ValueError", text};
}
// The operating system refused (file, process, socket); `text` is the system's own message.
inline Failure os_error(const std::string& text) {
  return {"OSError", text};
}
// A waited-for command or request ran past its limit.
inline Failure timeout_error(const std::string& text) {
  return {"TimeoutError", text};
}

// The system's text for `err`, then ": " and `what` (e.g. "No such file or directory: 'x'");
// kind FileNotFoundError, PermissionError or OSError.
Failure errno_failure(int err, const std::string& what);

// The kind name and text of any exception, for "{kind}: {text}".
struct FailureText {
  std::string kind;
  std::string text;
};
FailureText describe_failure(const std::exception& e);

}  // namespace tavro
