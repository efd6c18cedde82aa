// The program's events: every change of a state that has an owner (the phone link's state, a
// tool run's start and end, keep-alive's attempts and give-ups) is published here once, in the
// order it happened, numbered from 1. Readers subscribe by asking for what came after the last
// number they saw: the page through `get_events`, the desktop notices in the program. Nobody
// rebuilds a change by comparing two looks at a state.
//
// The journal keeps the newest EVENTS_KEPT; a reader whose number is older than the oldest kept
// is told there is a gap (it missed some) and reads the states once. Threads: publish and read
// from any thread; `mutex_` guards the ring and is never held while anything else runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/wire.hpp"
#include "link/phone_link.hpp"
#include "runs/tool_output.hpp"
#include "supervision/states.hpp"

namespace tavro {

struct RunStarted {
  std::string run_id;
  std::string name;
};
struct RunEnded {
  std::string run_id;
  std::string name;
  RunEnd end = RunEnd::finished;
  std::optional<int> exit_code;      // none when the run's process never started
  std::optional<StopBy> stopped_by;  // none when it ended by itself
  // For whoever tells the user: the run's last line reporting a lost upload.
  std::optional<std::string> upload_failure;
};

// The kinds, in the order of the alternatives of EventBody.
enum class EventKind {
  link_changed,
  run_started,
  run_ended,
  keep_alive_attempt,
  keep_alive_gave_up
};
inline constexpr std::array<WireName<EventKind>, 5> EVENT_KINDS{{
    {EventKind::link_changed, "link_changed"},
    {EventKind::run_started, "run_started"},
    {EventKind::run_ended, "run_ended"},
    {EventKind::keep_alive_attempt, "keep_alive_attempt"},
    {EventKind::keep_alive_gave_up, "keep_alive_gave_up"},
}};
using EventBody =
    std::variant<LinkChanged, RunStarted, RunEnded, KeepAliveAttempt, KeepAliveGaveUp>;

inline EventKind kind_of(const EventBody& body) {
  return static_cast<EventKind>(body.index());
}

// The phone a link's event is about: its id, and its name while other phones are listed, for
// whoever tells the user which.
struct EventPhone {
  std::string id;
  std::optional<std::string> named;
};

struct Event {
  uint64_t seq = 0;  // 1 for the first, never reused
  double at = 0;     // seconds since the Unix epoch
  EventBody body;
  std::optional<EventPhone> phone;  // with every event of a phone's link
};

inline constexpr size_t EVENTS_KEPT = 500;

struct EventPage {
  std::vector<Event> events;  // oldest first
  uint64_t next = 0;          // the number to ask after next time
  bool gap = false;           // events after the asked number are no longer kept
};

class EventJournal {
 public:
  void publish(EventBody body, std::optional<EventPhone> phone = std::nullopt);
  // The kept events numbered above `after`, waiting up to `wait` for one when there is none yet
  // (and no longer once shut down). A number beyond the newest (from before a restart) counts as
  // a gap.
  EventPage since(uint64_t after, std::chrono::milliseconds wait) const;
  uint64_t last() const;
  // Wakes every waiting reader; later reads no longer wait.
  void shutdown();

 private:
  EventPage page_locked(uint64_t after) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::deque<Event> kept_;
  uint64_t last_ = 0;
  bool stopping_ = false;
};

}  // namespace tavro
