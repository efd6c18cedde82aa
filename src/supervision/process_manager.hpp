// ProcessManager: owner of every child process the program starts and of the live log all of
// their output flows into.
//
// Three slots, each with at most one child at a time: the tool slot (one tool script drives
// the phone), the setup slot (one setup script), and the WebDriverAgent launch (xcodebuild),
// plus the port forwards (iproxy) this program started. Each child gets a reader thread that
// streams its lines into the live log; a launch also gets a watcher that decides readiness.
//
// Locking: one mutex guards the live log and every slot field. It is held only for short
// steps — never across a wait, a sleep, a probe, a spawn or a pipe read — and the check and
// claim of a slot are one step, so overlapping calls never start two children in one slot.
// Every run or launch is a numbered claim: a reader or watcher changes its slot's fields only
// while its claim is the latest one, so an older run (or a stopped launch) never overwrites
// the current one.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.hpp"
#include "base/outcome.hpp"
#include "platform/process.hpp"
#include "supervision/states.hpp"

namespace tavro {

struct LogEntry {
  int64_t i = 0;  // 1 for the first entry ever, never reused
  double t = 0;   // seconds since the Unix epoch
  LogSource src = LogSource::app;
  std::string text;  // the line without its line end
  Json to_json() const;
};

// The waits of stops and of the launch watcher. The defaults are the product's; tests pass
// shorter ones.
struct SupervisionTimings {
  std::chrono::milliseconds interrupt_wait{5000};  // stop_tool: SIGINT, then this long
  std::chrono::milliseconds terminate_wait{3000};  // then SIGTERM and this long
  std::chrono::milliseconds kill_wait{3000};       // then SIGKILL and this long
  std::chrono::milliseconds wda_timeout{180000};   // WDA_TIMEOUT
  std::chrono::milliseconds watcher_pause{2000};   // between readiness probes
  std::chrono::milliseconds exit_grace{500};       // lets the reader classify the last lines
  std::chrono::milliseconds wda_stop_wait{5000};   // stop_wda: SIGTERM, then this long
};

// Reads a tool's output as it arrives, on the run's reader thread, before each line reaches
// the live log. What the lines mean belongs to whoever launched the tool; the dashboard asks
// the watcher of the current run for its findings.
class LineWatcher {
 public:
  virtual ~LineWatcher() = default;
  virtual void see(const std::string& line) = 0;
  virtual Json findings() const = 0;  // a JSON object, shown beside the run
};

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Everything the dashboard shows of the slots, read in one step.
struct JobsSnapshot {
  WdaState wda_state = WdaState::stopped;
  std::optional<std::string> wda_error;
  std::optional<WdaFailure> wda_error_kind;
  // The launch's first output line that says what went wrong (it may precede the failure).
  std::optional<std::string> wda_evidence;
  int wda_watchers =
      0;  // launch watchers still deciding (a stopped launch's ends on its next pass)
  bool setup_running = false;
  std::optional<std::string> setup_name;
  std::optional<int> setup_exit;
  bool tool_running = false;
  std::optional<std::string> tool_name;
  std::optional<double> tool_started_at;
  // When the run's process ended and its output was read (set together with the exit code);
  // empty while it runs and for a launch that failed.
  std::optional<double> tool_finished_at;
  std::optional<int> tool_exit_code;
  bool tool_stopped = false;  // the current run was ended by stop_tool rather than on its own
  std::shared_ptr<const LineWatcher> tool_output;  // the current run's watcher, if any
  // The current launch as the keep-alive watch reads it: its number, whether this program
  // spawned it and nobody has stopped it since, and its xcodebuild's exit status once the
  // process ended and all its output was read (so a failure it printed is already classified).
  uint64_t wda_launch = 0;
  bool wda_ours = false;
  std::optional<int> wda_exit;
};

inline constexpr size_t LOG_LIMIT = 8000;

class ProcessManager {
 public:
  explicit ProcessManager(SupervisionTimings timings = {});
  ProcessManager(const ProcessManager&) = delete;
  ProcessManager& operator=(const ProcessManager&) = delete;

  // --- the live log ---
  void append(LogSource src, std::string text);
  // Copies of the entries with an index above `since`, oldest first. Costs the number of
  // entries returned, not the size of the log.
  std::vector<LogEntry> get_log_since(int64_t since) const;
  void clear_log();

  // --- the tool slot ---
  bool tool_running() const;
  // Runs the tools folder's interpreter on `script_path` with `args`, `extra_env` added to
  // ours; every line goes to `watcher`, the live log and the folder's run.log.
  Outcome start_tool(const std::string& name, const std::string& script_path,
                     const std::vector<std::string>& args, const std::string& tavro_dir,
                     const EnvPairs& extra_env, std::shared_ptr<LineWatcher> watcher);
  // Interrupt, terminate, kill the tool's group, waiting between steps (about 11 s at most).
  Outcome stop_tool();

  // --- the setup slot ---
  // Runs `shell` with /bin/bash -c in `cwd` (ours when empty) with exactly `env`.
  Outcome start_setup_fix(const std::string& name, const std::string& shell, const std::string& cwd,
                          const EnvPairs& env);

  // --- the phone link ---
  Outcome start_iproxy();
  Outcome start_wda(const std::string& wda_dir, const std::string& udid);
  Outcome stop_wda();
  // Brings the recorded state in line with a readiness probe's answer: ready when it answers
  // (unless a launch is starting), stopped when a "ready" one no longer does.
  void reconcile_wda_state(bool responding);
  // The ports whose newest forward of ours has ended. A port that another program forwards
  // when start_iproxy next runs is no longer ours and leaves this list.
  std::vector<int> ended_forwards() const;

  JobsSnapshot jobs() const;

  // Stops the tool with the full escalation and sends SIGTERM, without waiting, to the setup
  // step, the launch and the forwards this program started.
  void shutdown();

 private:
  bool own_forward_alive(int port) const;

  // The state lives in a shared object that every reader and watcher thread holds, so a
  // thread that outlives this manager never touches freed memory.
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavro
