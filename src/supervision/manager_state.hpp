// The process manager's shared state, for its own source file. The locking rules are those
// stated at the top of process_manager.hpp.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "supervision/process_manager.hpp"
#include "supervision/slot.hpp"

namespace tavro {

// One phone's tool slot: its child and the fields of its latest run.
struct ToolSlot {
  explicit ToolSlot(std::string phone_id, std::shared_ptr<LiveLog> phone_log)
      : phone(std::move(phone_id)), log(std::move(phone_log)) {}

  const std::string phone;
  const std::shared_ptr<LiveLog> log;  // the live log, its lines marked as this phone's
  Slot run;
  std::optional<double> started_at;
  std::optional<double> finished_at;  // set with run.exit, by the current run's reader
  std::optional<StopBy> stopped_by;   // the current run was ended through stop_tool
  std::shared_ptr<LineWatcher> output;
  std::optional<std::string> run_id;
  std::string run_name;  // the latest claim's name, kept when a failed start clears the slot's
};

struct ProcessManager::State : std::enable_shared_from_this<State> {
  State(SupervisionTimings t, std::shared_ptr<LiveLog> l) : timings(t), log(std::move(l)) {}

  const SupervisionTimings timings;
  const std::shared_ptr<LiveLog> log;
  mutable std::mutex mutex;

  // By phone id. An entry is made at a phone's first use and never erased, so a run's threads
  // keep their slot by reference for as long as they hold this state.
  std::map<std::string, ToolSlot> tools;
  ToolListener tool_listener;

  Slot setup;

  // --- *_locked members expect `mutex` held ---
  ToolSlot& tool_locked(const std::string& phone);
  // The slot of `phone`, or nothing when it was never used.
  const ToolSlot* find_tool_locked(const std::string& phone) const;
  JobsSnapshot jobs_locked(const std::string& phone) const;

  // Tells the listener of a change of `slot` as it stands now (`lock` is released first).
  void tell_tool(const ToolSlot& slot, ToolRunChange::Kind kind,
                 std::unique_lock<std::mutex>& lock);

  void run_tool(const std::shared_ptr<Process>& proc, ToolSlot* slot, const std::string& name,
                FILE* run_log, const std::shared_ptr<LineWatcher>& watcher, uint64_t claim);
  void run_setup(const std::shared_ptr<Process>& proc, const std::string& name, uint64_t claim);
};

}  // namespace tavro
