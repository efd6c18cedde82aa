// Unicode-aware regular expressions (PCRE2 with UTF and UCP: \s, \w and \b in the Unicode
// sense). A Regex is compiled once and then shared read-only by every thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace tavro {

class Regex {
 public:
  // `source` is one of the program's own patterns: a bad one is a programming error
  // (std::logic_error). `caseless` matches regardless of letter case.
  explicit Regex(const char* source, bool caseless = false);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Group `group` of the leftmost match in `text` (valid UTF-8), or nothing.
  std::optional<std::string> search(std::string_view text, int group = 0) const;
  // Group `group` of every match, left to right, without overlap.
  std::vector<std::string> find_all(std::string_view text, int group = 0) const;

 private:
  pcre2_real_code_8* code_ = nullptr;
};

}  // namespace tavro
