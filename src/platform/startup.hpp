// Preparing the process environment before anything else runs. Every child inherits it.
#pragma once

#include <string>
#include <vector>

namespace tavro {

// PATH with the Homebrew folders (BREW_PREFIXES) put in front when the current value does not
// already contain them (as plain substrings), the last of them first; no empty entry.
std::string extend_path(const std::string& current);

// The CA bundles looked for, most specific first.
std::vector<std::string> ca_bundle_candidates();

// Sets SSL_CERT_FILE to the first existing candidate and SSL_CERT_DIR to its folder, each only
// when unset. Failures are ignored: HTTPS then uses the library's own defaults.
void point_tls_at_ca_bundle(const std::vector<std::string>& candidates);

// Sets LANG to `fallback` when it is unset or empty and a fallback is given.
void give_children_a_locale(const char* fallback);

// Extends PATH, points TLS at a CA bundle, gives children a UTF-8 locale where the system
// started the program without one (macOS from the Finder), and ignores SIGPIPE (writes to a closed
// pipe or socket fail with EPIPE instead of ending the program).
void prepare_process_environment();

}  // namespace tavro
