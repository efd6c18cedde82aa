/*
 * Wraps one PCRE2 pattern, compiled for UTF-8 with Unicode properties and JIT-compiled when the
 * library allows. search returns one group of the leftmost match, and find_all walks the matches
 * from left to right. Both use a match block owned by the calling thread, so threads sharing one
 * Regex never write into the same offsets.
 */
#include "base/regex.hpp"

// Selects the 8-bit code-unit API, so patterns and text are UTF-8 bytes; it must come before the
// include.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>

namespace tavro {

namespace {

using MatchData = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;

pcre2_match_data* thread_match_data() {
  // Created on a thread's first match and freed when that thread exits, with room for 16 offset
  // pairs.
  thread_local MatchData data(pcre2_match_data_create(16, nullptr), &pcre2_match_data_free);
  return data.get();
}

}  // namespace

Regex::Regex(const char* source, bool caseless) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  const uint32_t options = PCRE2_UTF | PCRE2_UCP | (caseless ? PCRE2_CASELESS : 0U);
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source), PCRE2_ZERO_TERMINATED, options,
                        &error, &offset, nullptr);
  if (code_ == nullptr) throw std::logic_error("bad built-in pattern");
  pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // falls back to the interpreter if refused
}

Regex::~Regex() {
  pcre2_code_free(code_);
}

// Callers hand in valid UTF-8 (lines are repaired before they get here), so the check is
// skipped.
std::optional<std::string> Regex::search(std::string_view text, int group) const {
  pcre2_match_data* data = thread_match_data();
  const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                             PCRE2_NO_UTF_CHECK, data, nullptr);
  // A failed match is negative, and otherwise rc is one more than the highest group set, so rc at
  // or below `group` means that group has no text.
  if (rc <= group) return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
  return std::string(text.substr(ov[2 * group], ov[2 * group + 1] - ov[2 * group]));
}

std::vector<std::string> Regex::find_all(std::string_view text, int group) const {
  pcre2_match_data* data = thread_match_data();
  std::vector<std::string> found;
  size_t start = 0;
  // start may equal the length, so an empty match at the very end is still found; stepping past
  // the end stops the loop.
  while (start <= text.size()) {
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start,
                               PCRE2_NO_UTF_CHECK, data, nullptr);
    if (rc < 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    // A group in an alternative that took no part stays PCRE2_UNSET even when a higher group
    // matched, so it adds nothing.
    if (rc > group && ov[2 * group] != PCRE2_UNSET) {
      found.emplace_back(text.substr(ov[2 * group], ov[2 * group + 1] - ov[2 * group]));
    }
    // An empty match moves on by one character so the scan always advances.
    size_t next = ov[1];
    // After an empty match the scan steps one byte, then past UTF-8 continuation bytes (10xxxxxx).
    // The next start then lies on a character boundary, which PCRE2_NO_UTF_CHECK relies on.
    if (next == ov[0]) {
      next = ov[0] + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    }
    start = next;
  }
  return found;
}

}  // namespace tavro
