// Notices: the few moments worth a desktop notification while the panel is out of sight — a
// tool run that ended by itself (finished, failed, ended by a signal, or finished with a lost
// upload), a WebDriverAgent launch that failed, and the keep-alive watch giving up. A run the
// user stopped is not one: they were there.
//
// The moments are read off the same snapshots the Dashboard shows (the slots and the keep-alive
// watch), compared with the previous look, so the supervisors need no hook and a notice never
// disagrees with what the page shows. Whatever was already so at the first look is not news.
//
// Each notice gets a number; the journal keeps the latest few for the page (a browser shows them
// itself) and hands each new one to the listener (the window, which shows it when it is not in
// front). Threads: one looks every `poll`; `mutex_` guards the journal, the listener and the
// stop flag, and is never held while the listener runs or a snapshot is read. shutdown() ends
// the thread and waits for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "supervision/keep_alive.hpp"
#include "supervision/process_manager.hpp"

namespace tavro {

struct NoticeText {
  std::string title;
  std::string text;
  bool operator==(const NoticeText&) const = default;
};

struct Notice {
  uint64_t seq = 0;  // 1 for the first, never reused
  double at = 0;     // seconds since the Unix epoch
  NoticeText words;
};

// What the previous look saw.
struct NoticeLook {
  bool primed = false;  // false before the first look
  std::optional<double> run_started;
  bool run_over = true;
  uint64_t wda_launch = 0;
  bool wda_failed = false;
  bool gave_up = false;
};

// The notices between the previous look `seen` and now, which becomes the new `seen`.
std::vector<NoticeText> notices_since(NoticeLook& seen, const JobsSnapshot& jobs,
                                      const KeepAliveSnapshot& keep_alive);

class Notices {
 public:
  using Listener = std::function<void(const Notice&)>;
  // `enabled` is asked before each notice reaches the listener (the user's switch); the journal
  // keeps every notice, for a page that asks the switch itself.
  Notices(std::function<JobsSnapshot()> jobs, std::function<KeepAliveSnapshot()> keep_alive,
          std::function<bool()> enabled,
          std::chrono::milliseconds poll = std::chrono::milliseconds(1000));
  ~Notices();
  Notices(const Notices&) = delete;
  Notices& operator=(const Notices&) = delete;

  // Called with every notice from now on while enabled, on the looking thread; null stops it.
  void set_listener(Listener listener);
  // The kept notices numbered above `after`, oldest first.
  std::vector<Notice> since(uint64_t after) const;
  uint64_t last() const;

  void shutdown();

 private:
  void run();
  void post(NoticeText words);

  const std::function<JobsSnapshot()> jobs_;
  const std::function<KeepAliveSnapshot()> keep_alive_;
  const std::function<bool()> enabled_;
  const std::chrono::milliseconds poll_;
  NoticeLook seen_;  // the looking thread's own

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  uint64_t last_ = 0;
  std::deque<Notice> kept_;
  Listener listener_;

  std::mutex join_mutex_;
  std::thread thread_;  // last: started once everything it reads is built
};

}  // namespace tavro
