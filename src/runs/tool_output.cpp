#include "runs/tool_output.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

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

ToolOutput::ToolOutput(std::string_view run_name)
    : count_ads_(run_name == "ad_finder"), look_for_code_(run_name == "code_grabber") {}

void ToolOutput::see(const std::string& line) {
  if (count_ads_ && is_found_ad_line(line)) ads_found_.fetch_add(1, std::memory_order_relaxed);
  // Only the reader thread calls see(), so the first code is kept without a race.
  if (!look_for_code_ || code_seen_.load(std::memory_order_relaxed)) return;
  if (auto code = find_code(line)) {
    std::lock_guard<std::mutex> lock(code_mutex_);
    code_ = std::move(code);
    code_seen_.store(true, std::memory_order_relaxed);
  }
}

Json ToolOutput::findings() const {
  Json r = Json::object();
  r["ads_found"] = ads_found_.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(code_mutex_);
  r["tavro_code"] = code_ ? Json(*code_) : Json(nullptr);
  return r;
}

Json ToolOutput::findings_of(const LineWatcher* watcher) {
  return watcher != nullptr ? watcher->findings() : ToolOutput("").findings();
}

}  // namespace tavro
