// LiveLog: the one log every child's output flows into, as the page's Logs view shows it. A ring
// of the newest LOG_LIMIT lines, each numbered from 1 for the whole life of the program (clearing
// empties the ring, never the numbering).
//
// Shared by the process manager and the phone link; reader threads of children hold it by a
// shared pointer, so a thread that outlives its owner never writes into freed memory. Its mutex
// guards the ring alone and is never held while calling out, so any caller may append while
// holding a lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/json_value.hpp"
#include "supervision/states.hpp"

namespace tavro {

struct LogEntry {
  int64_t i = 0;  // 1 for the first entry ever, never reused
  double t = 0;   // seconds since the Unix epoch
  LogSource src = LogSource::app;
  std::string text;  // the line without its line end
  Json to_json() const;
};

inline constexpr size_t LOG_LIMIT = 8000;

class LiveLog {
 public:
  void append(LogSource src, std::string text);
  // Copies of the entries with an index above `since`, oldest first. Costs the number of
  // entries returned, not the size of the log.
  std::vector<LogEntry> since(int64_t since) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::deque<LogEntry> entries_;
  int64_t index_ = 0;
};

}  // namespace tavro
