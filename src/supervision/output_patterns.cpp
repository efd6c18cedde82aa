#include "supervision/output_patterns.hpp"

#include "base/text.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>

namespace tavro {

namespace {

// A compiled pattern, JIT-compiled when the platform allows; shared read-only by all threads.
class Pattern {
 public:
  Pattern(const char* source, uint32_t options) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source), PCRE2_ZERO_TERMINATED,
                          options | PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    if (code_ == nullptr) throw std::logic_error("bad built-in pattern");
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // falls back to the interpreter if refused
  }
  ~Pattern() { pcre2_code_free(code_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Group `group` of the leftmost match, or nothing. Lines are valid UTF-8 by the time they
  // get here, so the check is skipped.
  std::optional<std::string> search(std::string_view text, int group) const {
    thread_local std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create(8, nullptr), &pcre2_match_data_free);
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                               PCRE2_NO_UTF_CHECK, data.get(), nullptr);
    if (rc <= group) return std::nullopt;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    return std::string(text.substr(ov[2 * group], ov[2 * group + 1] - ov[2 * group]));
  }

 private:
  pcre2_code* code_ = nullptr;
};

const Pattern& ad_pattern() {
  static const Pattern p(AD_FOUND_RE, 0);
  return p;
}

const Pattern& code_pattern() {
  static const Pattern p(CODE_RE, PCRE2_CASELESS);
  return p;
}

}  // namespace

bool is_found_ad_line(std::string_view line) {
  // Most lines hold no ">>>" at all; skip the matcher for them.
  if (line.find(">>>") == std::string_view::npos) return false;
  return ad_pattern().search(line, 0).has_value();
}

std::optional<std::string> find_code(std::string_view line) {
  return code_pattern().search(line, 1);
}

std::optional<std::string> classify_wda_line(std::string_view line) {
  const std::string lower = ascii_lower(line);
  if (lower.find("unable to find a destination") != std::string::npos) return "no_device";
  for (const auto& pattern : SIGNING_ERROR_PATTERNS) {
    if (lower.find(pattern) != std::string::npos) return "signing";
  }
  return std::nullopt;
}

}  // namespace tavro
