// What the program recognises in child output: found-ad markers and codes in tool output, and
// the two kinds of WebDriverAgent build failure. Pure functions, tested without processes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro {

// ">>>", any white space, "TAVRO AD:" — case-sensitive, anywhere in the line.
inline constexpr const char* AD_FOUND_RE = R"(>>>\s*TAVRO AD:)";
// An optional "tavro", an optional "auth"/"authorization", the word "code", then the code.
inline constexpr const char* CODE_RE =
    R"((?:tavro[\s_-]*)?(?:auth(?:orization)?\s+)?code\b[^A-Za-z0-9#]*([A-Za-z0-9#_/+=-]{8,}))";

bool is_found_ad_line(std::string_view line);
// Group 1 of the leftmost match of CODE_RE (case-insensitive), if any.
std::optional<std::string> find_code(std::string_view line);

inline const std::vector<std::string> SIGNING_ERROR_PATTERNS = {"code signing error",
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

// "no_device" or "signing" for a build output line that shows one of those failures.
std::optional<std::string> classify_wda_line(std::string_view line);

}  // namespace tavro
