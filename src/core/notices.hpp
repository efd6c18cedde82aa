// Notices: the few moments worth a desktop notification while the panel is out of sight — a
// tool run that ended by itself (finished, failed, ended by a signal, or finished with a lost
// upload), a WebDriverAgent launch that failed with nobody trying again, and the keep-alive watch
// giving up. A run the user (or the program) stopped is not one: they were there.
//
// Notices subscribe to the program's events and choose from them (`notice_for`), so a moment is
// told as it happens and by the rule of the one who decided it: the link's state says whether a
// failed launch is the end (`failed`) or keep-alive still tries (`backing_off`).
//
// Each notice gets a number; the journal keeps the latest few for the page (a browser shows them
// itself) and hands each new one to the listener (the window, which shows it when it is not in
// front). Threads: one reads the events; `mutex_` guards the kept notices and the listener, and is
// never held while the listener runs. shutdown() ends the thread and waits for it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/events.hpp"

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

// The notice an event is worth, if any. A phone's notice names it (`named`) when other phones
// are listed: "… on Bench iPhone".
std::optional<NoticeText> notice_for(const EventBody& event,
                                     const std::optional<std::string>& named = std::nullopt);

class Notices {
 public:
  using Listener = std::function<void(const Notice&)>;
  // `enabled` is asked before each notice reaches the listener (the user's switch); the journal
  // keeps every notice, for a page that asks the switch itself. Reads `events` from its newest.
  Notices(const EventJournal& events, std::function<bool()> enabled);
  ~Notices();
  Notices(const Notices&) = delete;
  Notices& operator=(const Notices&) = delete;

  // Called with every notice from now on while enabled, on the reading thread; null stops it.
  void set_listener(Listener listener);
  // Where the window asks why the system refuses its notifications (the system's words), or
  // null (tavro-serve: the browser shows them, and says so itself).
  using RefusalSource = std::function<std::optional<std::string>()>;
  void set_refusal_source(RefusalSource source);
  // What the source says now; nothing without a source.
  std::optional<std::string> refusal() const;

  // The kept notices numbered above `after`, oldest first.
  std::vector<Notice> since(uint64_t after) const;
  uint64_t last() const;

  // Ends the reading thread (the journal must be shut down first, or it ends within its wait).
  void shutdown();

 private:
  void run(uint64_t seen);
  void post(NoticeText words);

  const EventJournal& events_;
  const std::function<bool()> enabled_;

  mutable std::mutex mutex_;
  bool stopping_ = false;
  uint64_t last_ = 0;
  std::deque<Notice> kept_;
  Listener listener_;
  RefusalSource refusal_source_;

  std::mutex join_mutex_;
  std::thread thread_;  // last: started once everything it reads is built
};

}  // namespace tavro
