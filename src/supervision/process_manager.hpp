// ProcessManager: owner of the tool slots and the setup slot, and of the live log all of their
// output flows into (the phone links' forwards and launches write to the same log).
//
// One tool slot per phone, each with at most one child at a time (one tool script drives a
// phone), and one setup slot (one setup script). A phone's slot is made the first time it is
// named, so the manager never needs the list of phones; the caller checks that a phone exists.
// Phone 1's slot is the one the calls without a phone mean. Each child gets a reader thread that
// streams its lines into the live log, a phone's tool lines marked with its id.
//
// Locking: one mutex guards every slot's fields, the tool slots of every phone and the setup
// slot alike. It is held only for short steps — never across a wait, a sleep, a spawn, a pipe
// read or a call to the tool listener — and the check and claim of a slot are one step, so
// overlapping calls never start two children in one slot. Every run is a numbered claim of its
// slot: a reader changes its slot's fields only while its claim is the latest one, so an older
// run never overwrites the current one.
//
// Every claim of a tool slot is a run with an id of its own, unique across restarts of the
// program; the tool listener hears each run start and end exactly once, in that order, with the
// phone whose slot it is.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.hpp"
#include "base/outcome.hpp"
#include "base/rig.hpp"
#include "platform/process.hpp"
#include "supervision/live_log.hpp"
#include "supervision/states.hpp"

namespace tavro {

// The waits of stops and of the launch watcher. The defaults are the product's; tests pass
// shorter ones. (The launch's waits are read by the phone link.)
struct SupervisionTimings {
  std::chrono::milliseconds interrupt_wait{5000};  // stop_tool: SIGINT, then this long
  std::chrono::milliseconds terminate_wait{3000};  // then SIGTERM and this long
  std::chrono::milliseconds kill_wait{3000};       // then SIGKILL and this long
  std::chrono::milliseconds wda_timeout{WDA_TIMEOUT};
  std::chrono::milliseconds watcher_pause{2000};  // between readiness probes
  std::chrono::milliseconds exit_grace{500};      // lets the reader classify the last lines
  std::chrono::milliseconds wda_stop_wait{5000};  // stop_wda: SIGTERM, then this long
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
  std::optional<StopBy> tool_stopped_by;           // who stopped it, when stop_tool did
  std::shared_ptr<const LineWatcher> tool_output;  // the current run's watcher, if any
  // The latest claim of the tool slot, kept after its run ended until the next one starts.
  std::optional<std::string> tool_run_id;
};

// A run of the tool slot began (its claim) or is over (its exit read, or its start failed).
// `run` is the slot as it stood at that moment, so what a listener reads of the run is never
// a later run's.
struct ToolRunChange {
  enum class Kind { started, ended } kind = Kind::started;
  std::string name;  // the run's name, also when its start failed
  JobsSnapshot run;
  std::string phone = FIRST_PHONE;  // whose slot it ran in
};
using ToolListener = std::function<void(const ToolRunChange&)>;

// A run id: unique across restarts of the program (the start time and randomness), ordered by
// start within one.
std::string new_run_id();

class ProcessManager {
 public:
  explicit ProcessManager(SupervisionTimings timings = {},
                          std::shared_ptr<LiveLog> log = std::make_shared<LiveLog>());
  ProcessManager(const ProcessManager&) = delete;
  ProcessManager& operator=(const ProcessManager&) = delete;

  // --- the live log ---
  void append(LogSource src, std::string text);
  // Copies of the entries with an index above `since`, oldest first. Costs the number of
  // entries returned, not the size of the log.
  std::vector<LogEntry> get_log_since(int64_t since) const;
  void clear_log();
  const std::shared_ptr<LiveLog>& log() const;

  // Hears every start and end of a tool run, on the thread that made it (a bridge call or the
  // run's reader), with no lock held. Set it before the first run.
  void set_tool_listener(ToolListener listener);

  // --- the tool slots, one per phone ---
  bool tool_running(const std::string& phone = FIRST_PHONE) const;
  // Runs the tools folder's interpreter on `script_path` with `args`, `extra_env` added to
  // ours, in `phone`'s slot; every line goes to `watcher`, the live log and the phone's run log
  // in the tools folder (run_log_path).
  Outcome start_tool(const std::string& name, const std::string& script_path,
                     const std::vector<std::string>& args, const std::string& tavro_dir,
                     const EnvPairs& extra_env, std::shared_ptr<LineWatcher> watcher,
                     const std::string& phone = FIRST_PHONE);
  // Interrupt, terminate, kill the group of `phone`'s tool, waiting between steps (about 11 s at
  // most). `by`: the user (the page's Stop) or the program (shutdown).
  Outcome stop_tool(StopBy by = StopBy::user, const std::string& phone = FIRST_PHONE);

  // --- the setup slot ---
  // Runs `shell` with /bin/bash -c in `cwd` (ours when empty) with exactly `env`.
  Outcome start_setup_fix(const std::string& name, const std::string& shell, const std::string& cwd,
                          const EnvPairs& env);

  // The setup slot and `phone`'s tool slot (never used: as after construction).
  JobsSnapshot jobs(const std::string& phone = FIRST_PHONE) const;
  const SupervisionTimings& timings() const;

  // Stops every phone's tool with the full escalation, all at once, and sends SIGTERM, without
  // waiting, to the setup step.
  void shutdown();

 private:
  // The state lives in a shared object that every reader and watcher thread holds, so a
  // thread that outlives this manager never touches freed memory.
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavro
