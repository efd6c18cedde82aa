// The two kinds of WebDriverAgent build failure the launch recognises in xcodebuild's output.
// Pure functions, tested without processes.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "link/states.hpp"

namespace tavro {

// Plain views, not strings: the launch's reader thread may still be classifying a line while the
// program exits, and a table with a destructor would be freed under it.
inline constexpr std::array<std::string_view, 10> SIGNING_ERROR_PATTERNS = {
    "code signing error",
    "code sign error",
    "no signing certificate",
    "provisioning profile",
    "requires a development team",
    "no profiles for",
    "errsecinternalcomponent",
    "has expired",
    "revoke",
    "not signed"};
inline constexpr const char* SIGNING_HELP =
    "WebDriverAgent signing failed \u2014 the certificate has likely lapsed. Open the Signing "
    "section to re-sign and rebuild.";
inline constexpr const char* NO_DEVICE_HELP =
    "iPhone not connected \u2014 plug it in, unlock it, and tap Trust.";

// no_device or signing for a build output line that shows one of those failures.
std::optional<WdaFailure> classify_wda_line(std::string_view line);

// The line itself (trimmed) when it says what went wrong in a launch — an error, a failure, an
// exception — and is more than a banner ("Testing failed:", "** TEST FAILED **"), which only
// announces the lines that explain it. The first such line of a launch is the one to show: the
// rest usually follow from it.
std::optional<std::string> failure_evidence(std::string_view line);

}  // namespace tavro
