// What a tool's output means while it runs: the ad finder prints a marker for every ad it
// found, the code grabber prints the code it captured, and any tool says so when the backend
// did not take a row or a file it was asked to store. The patterns are pure functions,
// tested without processes; ToolOutput is the watcher a launch hands to the tool slot.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_value.hpp"
#include "base/wire.hpp"
#include "supervision/process_manager.hpp"

namespace tavro {

// ">>>", any white space, "TAVRO AD:" — case-sensitive, anywhere in the line.
inline constexpr const char* AD_FOUND_RE = R"(>>>\s*TAVRO AD:)";
// An optional "tavro", an optional "auth"/"authorization", the word "code", then the code.
inline constexpr const char* CODE_RE =
    R"((?:tavro[\s_-]*)?(?:auth(?:orization)?\s+)?code\b[^A-Za-z0-9#]*([A-Za-z0-9#_/+=-]{8,}))";

// "upload failed" or "failed to upload", in any letter case, anywhere in the line. A tool prints
// one of them whenever the backend refuses or cannot be reached for something it was told to
// store, followed by the backend's answer, e.g.
//   [backend] upload failed — /rest/v1/tavro_codes refused: HTTP 400 {...}
// so a run that lost its uploads is never shown as a success.
inline constexpr const char* UPLOAD_FAILED_RE = R"(\bupload\s+failed\b|\bfailed\s+to\s+upload\b)";

bool is_found_ad_line(std::string_view line);
bool is_upload_failure_line(std::string_view line);
// Group 1 of the leftmost match of CODE_RE (case-insensitive), if any.
std::optional<std::string> find_code(std::string_view line);

// Watches one run's lines. The run's name decides what is looked for: found-ad markers for
// "ad_finder", the first code for "code_grabber"; every run is watched for failed uploads.
// Lines arrive on the run's reader thread while the dashboard reads the findings on another.
class ToolOutput final : public LineWatcher {
 public:
  explicit ToolOutput(std::string_view run_name);

  void see(const std::string& line) override;
  // {"ads_found": count, "tavro_code": the code or null,
  //  "upload_failed": the latest line reporting a failed upload, or null}
  Json findings() const override;
  // The findings of `watcher`, or those of a run that found nothing when there is none.
  static Json findings_of(const LineWatcher* watcher);

 private:
  const bool count_ads_;
  const bool look_for_code_;
  std::atomic<int64_t> ads_found_{0};
  std::atomic<bool> code_seen_{false};
  mutable std::mutex text_mutex_;  // guards code_ and upload_failed_ only
  std::optional<std::string> code_;
  std::optional<std::string> upload_failed_;
};

// How a run that is over ended: the one reading the Dashboard, the run records and the desktop
// notices share. A run that lost an upload is not a success; one ended by a signal nobody here
// sent is not a failure of its own.
enum class RunEnd { finished, upload_failed, ended, failed, stopped };
inline constexpr std::array<WireName<RunEnd>, 5> RUN_ENDS{{
    {RunEnd::finished, "finished"},
    {RunEnd::upload_failed, "upload_failed"},
    {RunEnd::ended, "ended"},
    {RunEnd::failed, "failed"},
    {RunEnd::stopped, "stopped"},
}};

// The end of the tool slot's current run, or nothing while it runs or its end is still being
// read (a stop the user asked for is known at once).
std::optional<RunEnd> run_end(const JobsSnapshot& jobs);

}  // namespace tavro
