#include "supervision/live_log.hpp"

#include <algorithm>

#include "base/time.hpp"

namespace tavro {

Json LogEntry::to_json() const {
  Json j = Json::object();
  j["i"] = i;
  j["t"] = t;
  j["src"] = wire_text(LOG_SOURCES, src);
  j["text"] = text;
  return j;
}

void LiveLog::append(LogSource src, std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entries_.size() >= LOG_LIMIT) entries_.pop_front();
  entries_.push_back(LogEntry{++index_, now_seconds(), src, std::move(text)});
}

std::vector<LogEntry> LiveLog::since(int64_t since) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<LogEntry> out;
  if (entries_.empty() || since >= entries_.back().i) return out;
  // Indices in the ring are consecutive, so the first wanted entry is found by arithmetic.
  const int64_t first = std::max(since + 1, entries_.front().i);
  out.assign(entries_.begin() + (first - entries_.front().i), entries_.end());
  return out;
}

void LiveLog::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

}  // namespace tavro
