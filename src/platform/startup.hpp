// Preparing the process environment before anything else runs. Every child inherits it.
#pragma once

#include <string>
#include <vector>

namespace tavro {

// PATH with /opt/homebrew/bin and /usr/local/bin put in front when the current value does not
// already contain them (as plain substrings), /usr/local/bin first; no empty entry.
std::string extend_path(const std::string& current);

// The CA bundles looked for, most specific first.
std::vector<std::string> ca_bundle_candidates();

// Sets SSL_CERT_FILE to the first existing candidate and SSL_CERT_DIR to its folder, each only
// when unset. Failures are ignored: HTTPS then uses the library's own defaults.
void point_tls_at_ca_bundle(const std::vector<std::string>& candidates);

// Extends PATH, points TLS at a CA bundle and ignores SIGPIPE (writes to a closed pipe or
// socket fail with EPIPE instead of ending the program).
void prepare_process_environment();

}  // namespace tavro
