// LiveLog: the one log every child's output flows into, as the page's Logs view shows it. A ring
// of the newest LOG_LIMIT lines, each numbered from 1 for the whole life of the program (clearing
// empties the ring, never the numbering).
//
// Shared by the process manager and the phone links; reader threads of children hold it by a
// shared pointer, so a thread that outlives its owner never writes into freed memory. Its mutex
// guards the ring alone and is never held while calling out, so any caller may append while
// holding a lock of its own.
//
// Several phones write into the one log. `for_phone(id)` is the same log (one ring, one
// numbering) whose appends carry that phone's id, handed to whatever works for that phone (its
// link, its tool slot); phone 1's view marks nothing, so with one phone the entries are what they
// always were.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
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
  std::string text;   // the line without its line end
  std::string phone;  // the phone it came from; empty for phone 1's lines and the program's own
  // i, t, src, text, and phone only when it names another phone than phone 1.
  Json to_json() const;
};

inline constexpr size_t LOG_LIMIT = 8000;

class LiveLog {
 public:
  LiveLog();
  // This log, with every append marked as phone `id`'s (phone 1's marks none).
  std::shared_ptr<LiveLog> for_phone(const std::string& id) const;

  void append(LogSource src, std::string text);
  // Copies of the entries with an index above `since`, oldest first. Costs the number of
  // entries returned, not the size of the log.
  std::vector<LogEntry> since(int64_t since) const;
  void clear();

 private:
  struct Ring {
    std::mutex mutex;
    std::deque<LogEntry> entries;
    int64_t index = 0;
  };
  LiveLog(std::shared_ptr<Ring> ring, std::string phone);

  const std::shared_ptr<Ring> ring_;
  const std::string phone_;
};

}  // namespace tavro
