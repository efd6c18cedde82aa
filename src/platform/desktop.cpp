/*
 * Runs an opener, discarding its output and exit status, and turns a start failure or a hang into
 * text for the user.
 */
#include "platform/desktop.hpp"

#include "base/errors.hpp"
#include "platform/process.hpp"

namespace tavro {

std::optional<std::string> run_opener(const std::vector<std::string>& argv) {
  try {
    if (run_command(argv, OPENER_LIMIT, std::nullopt, OutputMode::discard).timed_out()) {
      return timeout_text(argv, OPENER_LIMIT);
    }
  } catch (const Failure& f) {
    return std::string(f.what());
  }
  return std::nullopt;
}

}  // namespace tavro
