/*
 * Sets up the environment that children inherit. PATH gains the Homebrew folders, SSL_CERT_FILE
 * and SSL_CERT_DIR point at the first CA bundle found, LANG gets the system's fallback, and
 * SIGPIPE is ignored; prepare_process_environment runs these steps in that order.
 */
#include "platform/startup.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/process.hpp"
#include "platform/resources.hpp"
#include "platform/system.hpp"

namespace tavro {

std::string extend_path(const std::string& current) {
  std::string path = current;
  for (const char* prefix : BREW_PREFIXES) {
    if (path.find(prefix) != std::string::npos) continue;
    // "/usr/bin" becomes "/opt/homebrew/bin:/usr/bin", then
    // "/usr/local/bin:/opt/homebrew/bin:/usr/bin".
    path = path.empty() ? std::string(prefix) : std::string(prefix) + ":" + path;
  }
  return path;
}

std::vector<std::string> ca_bundle_candidates() {
  std::vector<std::string> candidates = {
      resource_path("resources/cacert.pem"),
      "/etc/ssl/certs/ca-certificates.crt",  // Debian, Ubuntu
      "/etc/pki/tls/certs/ca-bundle.crt",    // Fedora
  };
  // Homebrew's, in the etc folder beside each of its program folders (Apple silicon, Intel).
  for (const char* bin : BREW_PREFIXES) {
    // "/opt/homebrew/bin" yields "/opt/homebrew/etc/ca-certificates/cert.pem".
    candidates.push_back(std::filesystem::path(bin).parent_path() / "etc/ca-certificates/cert.pem");
  }
  candidates.emplace_back("/etc/ssl/cert.pem");  // macOS
  return candidates;
}

void point_tls_at_ca_bundle(const std::vector<std::string>& candidates) {
  for (const auto& file : candidates) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) continue;
    ::setenv("SSL_CERT_FILE", file.c_str(), 0);
    ::setenv("SSL_CERT_DIR", std::filesystem::path(file).parent_path().c_str(), 0);
    // Stops at the first existing file, so a less specific bundle never replaces it.
    return;
  }
}

void give_children_a_locale(const char* fallback) {
  const char* lang = std::getenv("LANG");
  if (fallback != nullptr && (lang == nullptr || *lang == '\0')) ::setenv("LANG", fallback, 1);
}

void prepare_process_environment() {
  const char* path = std::getenv("PATH");
  ::setenv("PATH", extend_path(path != nullptr ? path : "").c_str(), 1);
  point_tls_at_ca_bundle(ca_bundle_candidates());
  give_children_a_locale(fallback_lang());
  ignore_sigpipe();
}

}  // namespace tavro
