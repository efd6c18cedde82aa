// The one-click repairs of the setup wizard that are shell scripts: installing libimobiledevice
// and Tesseract with Homebrew, creating the tools' virtual environment, and cloning and patching
// WebDriverAgent. The scripts are run by the setup-fix runner of the ProcessManager; every value
// put into them is shell-quoted, so folders with blanks or quotes stay single words.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "setup/setup_checks.hpp"

namespace tavro::setup {

// The fix script of a check, as one line of shell text; nothing for a check without one.
std::optional<std::string> fix_command(const std::string& check_id, const SetupContext& ctx);

// The environment a fix runs in: ours, with the Homebrew folders put in front of PATH (always,
// so a Homebrew program wins over a system one of the same name).
std::vector<std::pair<std::string, std::string>> fix_environment();

}  // namespace tavro::setup
