/*
 * Finds home folders. HOME comes first, and failing that the password entry of the current user. A
 * leading tilde expands to the caller's home, or to a named account's home looked up in the same
 * database.
 */
#include "base/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

namespace tavro {

namespace {

std::optional<std::string> account_home(const char* name, uid_t uid, bool by_name) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it sets no limit; a 16384-byte buffer serves then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  const int rc = by_name ? getpwnam_r(name, &pw, buf.data(), buf.size(), &found)
                         : getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  // A lookup error, no such account, or an entry without a home folder all give nothing.
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

std::string home_dir() {
  if (const char* home = std::getenv("HOME")) return home;
  // With no entry for the uid, the root folder stands in.
  return account_home(nullptr, getuid(), false).value_or("/");
}

std::string expand_home(const std::string& text) {
  if (text.empty() || text[0] != '~') return text;
  const size_t slash = text.find('/');
  // For "~bob/docs" the name is "bob" and the rest "/docs"; for "~" alone both are empty.
  const std::string name =
      text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const std::string rest = slash == std::string::npos ? "" : text.substr(slash);
  if (name.empty()) return home_dir() + rest;
  if (auto home = account_home(name.c_str(), 0, true)) return *home + rest;
  // An unknown account leaves the text unchanged, tilde included.
  return text;
}

}  // namespace tavro
