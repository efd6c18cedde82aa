/*
 * Matches single lines of xcodebuild output in lowercase against fixed phrases: one function sorts
 * a line into a missing destination or a signing failure, the other keeps a line that explains an
 * error.
 */
#include "link/output_patterns.hpp"

#include "base/text.hpp"

namespace tavro {

std::optional<WdaFailure> classify_wda_line(std::string_view line) {
  const std::string lower = ascii_lower(line);
  // Tested before the signing phrases, so a line matching both counts as no_device.
  if (lower.find("unable to find a destination") != std::string::npos) return WdaFailure::no_device;
  for (const auto& pattern : SIGNING_ERROR_PATTERNS) {
    if (lower.find(pattern) != std::string::npos) return WdaFailure::signing;
  }
  return std::nullopt;
}

std::optional<std::string> failure_evidence(std::string_view line) {
  std::string text = trim(line);
  if (text.empty() || text.back() == ':' || starts_with(text, "**")) return std::nullopt;
  const std::string lower = ascii_lower(text);
  // Substring matches, so "Errors" or "FAILED" count too; "  Build failed  " yields "Build
  // failed".
  for (const char* word : {"error", "failed", "failure", "exception", "exited"}) {
    if (lower.find(word) != std::string::npos) return text;
  }
  return std::nullopt;
}

}  // namespace tavro
