/*
 * Keeps a numbered, bounded record of events under one mutex: publish appends and wakes readers,
 * since waits until something newer than the reader's number exists and then pages through what is
 * kept, and shutdown ends every wait.
 */
#include "core/events.hpp"

#include "base/time.hpp"

namespace tavro {

void EventJournal::publish(EventBody body, std::optional<EventPhone> phone) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.push_back(Event{++last_, now_seconds(), std::move(body), std::move(phone)});
    if (kept_.size() > EVENTS_KEPT) kept_.pop_front();
  }
  // Notified after the lock is released, so a woken reader can take the mutex at once.
  arrived_.notify_all();
}

EventPage EventJournal::page_locked(uint64_t after) const {
  EventPage page;
  page.next = last_;
  const uint64_t oldest = kept_.empty() ? last_ + 1 : kept_.front().seq;
  // Example: with 101..600 kept and last_ at 600, after 100 returns 101..600 with no gap, while
  // after 50 is a gap because 51..100 were dropped.
  page.gap = after > last_ || after + 1 < oldest;
  // A number from before a restart: everything kept is news to its reader.
  if (after > last_) after = 0;
  for (const Event& e : kept_) {
    if (e.seq > after) page.events.push_back(e);
  }
  if (!page.gap && page.events.empty()) page.next = after;
  return page;
}

EventPage EventJournal::since(uint64_t after, std::chrono::milliseconds wait) const {
  std::unique_lock<std::mutex> lock(mutex_);
  arrived_.wait_for(lock, wait, [&] { return stopping_ || last_ != after; });
  return page_locked(after);
}

uint64_t EventJournal::last() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_;
}

void EventJournal::shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  arrived_.notify_all();
}

}  // namespace tavro
