/*
 * Makes a value into one POSIX shell word: values made only of safe characters pass through
 * unchanged, and all others are wrapped in single quotes.
 */
#include "base/shell.hpp"

namespace tavro {

namespace {

bool safe_unquoted(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
}

}  // namespace

std::string shell_quote(std::string_view value) {
  if (value.empty()) return "''";
  bool plain = true;
  for (char c : value) plain = plain && safe_unquoted(c);
  if (plain) return std::string(value);
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      // Closes the quoted run, writes the quote inside double quotes, then reopens, so it's
      // becomes 'it'"'"'s'.
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace tavro
