/*
 * Runs one child per claimed slot and streams its output into the live log. spawn_claimed finishes
 * a claim that Slot::take made. It always clears `launching` under the caller's mutex, and it
 * publishes the child only when the spawn succeeded. pump_lines is the reader a run's thread uses
 * afterwards.
 */
#include "supervision/slot.hpp"

#include "platform/activity.hpp"

namespace tavro {

std::shared_ptr<Process> spawn_claimed(Slot& slot, std::mutex& mutex, const SpawnOptions& options,
                                       const std::function<void(const std::string&)>& on_failure) {
  std::shared_ptr<Process> proc;
  try {
    // The spawn runs without the lock, so other threads can still check busy() while it is under
    // way.
    proc = Process::spawn(options);
  } catch (const std::exception& e) {
    // Clearing `launching` with `proc` left unset makes busy() false again, so the next start can
    // claim the slot.
    std::lock_guard<std::mutex> lock(mutex);
    slot.launching = false;
    on_failure(e.what());
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(mutex);
  slot.proc = proc;
  slot.launching = false;
  return proc;
}

int pump_lines(Process& proc, LiveLog& log, LogSource src,
               const std::function<void(const std::string&)>& see,
               const std::function<void()>& after_read) {
  // A rig left alone must not be throttled while one of its children still works.
  const ActivityHold busy;
  read_lines(
      proc,
      [&](std::string&& line) {
        if (see) see(line);
        log.append(src, std::move(line));
      },
      after_read);
  // Called only after read_lines returns, so the exit status is collected once the child has
  // closed its output.
  return proc.wait();
}

}  // namespace tavro
