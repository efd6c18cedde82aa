/*
 * Implements the shared ring behind every LiveLog view: views from for_phone share one Ring, so
 * they append into one deque and one counter under one mutex and differ only in the phone tag they
 * stamp. append drops the oldest entry once LOG_LIMIT is reached; since copies the tail above an
 * index.
 */
#include "supervision/live_log.hpp"

#include <algorithm>

#include "base/rig.hpp"
#include "base/time.hpp"

namespace tavro {

Json LogEntry::to_json() const {
  Json j = Json::object();
  j["i"] = i;
  j["t"] = t;
  j["src"] = wire_text(LOG_SOURCES, src);
  j["text"] = text;
  if (!phone.empty()) j["phone"] = phone;
  return j;
}

LiveLog::LiveLog() : LiveLog(std::make_shared<Ring>(), "") {}

LiveLog::LiveLog(std::shared_ptr<Ring> ring, std::string phone)
    : ring_(std::move(ring)), phone_(std::move(phone)) {}

std::shared_ptr<LiveLog> LiveLog::for_phone(const std::string& id) const {
  // Built with new because the constructor taking a ring is private; FIRST_PHONE maps to an empty
  // tag.
  return std::shared_ptr<LiveLog>(new LiveLog(ring_, id == FIRST_PHONE ? "" : id));
}

void LiveLog::append(LogSource src, std::string text) {
  std::lock_guard<std::mutex> lock(ring_->mutex);
  auto& entries = ring_->entries;
  if (entries.size() >= LOG_LIMIT) entries.pop_front();
  entries.push_back(LogEntry{++ring_->index, now_seconds(), src, std::move(text), phone_});
}

std::vector<LogEntry> LiveLog::since(int64_t since) const {
  std::lock_guard<std::mutex> lock(ring_->mutex);
  const auto& entries = ring_->entries;
  std::vector<LogEntry> out;
  if (entries.empty() || since >= entries.back().i) return out;
  // Indices in the ring are consecutive, so the first wanted entry is found by arithmetic.
  const int64_t first = std::max(since + 1, entries.front().i);
  out.assign(entries.begin() + (first - entries.front().i), entries.end());
  return out;
}

void LiveLog::clear() {
  std::lock_guard<std::mutex> lock(ring_->mutex);
  ring_->entries.clear();
}

}  // namespace tavro
