/*
 * Recognises a tool's noteworthy output lines and collects them for each run. Three regex
 * patterns, each built once on first use, back the pure line tests. ToolOutput applies them to
 * each line on the reader thread and hands the findings to another thread. run_end then combines a
 * finished run's exit code with those findings into one way of ending.
 */
#include "runs/tool_output.hpp"

#include <algorithm>

#include "base/regex.hpp"
#include "runs/launchers.hpp"

namespace tavro {

namespace {

const Regex& ad_pattern() {
  static const Regex p(AD_FOUND_RE);
  return p;
}

const Regex& code_pattern() {
  // The second argument makes the code and upload patterns case-insensitive, while the ad marker
  // stays case-sensitive.
  static const Regex p(CODE_RE, true);
  return p;
}

const Regex& upload_failed_pattern() {
  static const Regex p(UPLOAD_FAILED_RE, true);
  return p;
}

bool contains_caseless(std::string_view text, std::string_view lower_word) {
  // Only the text side is lowered, and only ASCII letters, so lower_word has to be given in lower
  // case already.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  const auto it = std::search(text.begin(), text.end(), lower_word.begin(), lower_word.end(),
                              [&](char a, char b) { return lower(a) == b; });
  return it != text.end();
}

}  // namespace

bool is_found_ad_line(std::string_view line) {
  // Most lines hold no ">>>" at all; skip the matcher for them.
  if (line.find(">>>") == std::string_view::npos) return false;
  return ad_pattern().search(line, 0).has_value();
}

bool is_upload_failure_line(std::string_view line) {
  // Every run's every line is checked; most never mention an upload.
  if (!contains_caseless(line, "upload")) return false;
  return upload_failed_pattern().search(line, 0).has_value();
}

std::optional<std::string> find_code(std::string_view line) {
  // Group 1 holds only the code, without the words in front of it.
  return code_pattern().search(line, 1);
}

// Any other name, "" included, watches only for failed uploads.
ToolOutput::ToolOutput(std::string_view run_name)
    : count_ads_(run_name == wire_text(RUN_NAMES, RunName::ad_finder)),
      look_for_code_(run_name == wire_text(RUN_NAMES, RunName::code_grabber)) {}

void ToolOutput::see(const std::string& line) {
  if (count_ads_ && is_found_ad_line(line)) ads_found_.fetch_add(1, std::memory_order_relaxed);
  if (is_upload_failure_line(line)) {
    std::lock_guard<std::mutex> lock(text_mutex_);
    // Each later failure line replaces the earlier one, so the findings report the most recent.
    upload_failed_ = line;
  }
  // Only the reader thread calls see(), so the first code is kept without a race.
  if (!look_for_code_ || code_seen_.load(std::memory_order_relaxed)) return;
  if (auto code = find_code(line)) {
    std::lock_guard<std::mutex> lock(text_mutex_);
    code_ = std::move(code);
    // The flag is set after code_ is written, so once a code is kept, later lines skip the
    // matcher.
    code_seen_.store(true, std::memory_order_relaxed);
  }
}

Json ToolOutput::findings() const {
  Json r = Json::object();
  r["ads_found"] = ads_found_.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(text_mutex_);
  r["tavro_code"] = code_ ? Json(*code_) : Json(nullptr);
  r["upload_failed"] = upload_failed_ ? Json(*upload_failed_) : Json(nullptr);
  return r;
}

Json ToolOutput::findings_of(const LineWatcher* watcher) {
  // Without a watcher, a fresh ToolOutput supplies zero ads and a null code and upload.
  return watcher != nullptr ? watcher->findings() : ToolOutput("").findings();
}

std::optional<RunEnd> run_end(const JobsSnapshot& j) {
  if (j.tool_running || !j.tool_name) return std::nullopt;
  // A user stop is reported before any exit code is looked at.
  if (j.tool_stopped) return RunEnd::stopped;
  if (!j.tool_exit_code || !j.tool_finished_at) return std::nullopt;
  const int code = *j.tool_exit_code;
  // A negative code, an end by signal, reads as ended; a positive one reads as failed. A missing
  // code or finish time gives nothing yet.
  if (code < 0) return RunEnd::ended;
  if (code > 0) return RunEnd::failed;
  const Json upload = ToolOutput::findings_of(j.tool_output.get())["upload_failed"];
  // A zero exit is reported as upload_failed when the output reported a failed upload.
  return upload.is_string() ? RunEnd::upload_failed : RunEnd::finished;
}

}  // namespace tavro
