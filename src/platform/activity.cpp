#include "platform/activity.hpp"

#include <mutex>

namespace tavro {

namespace {

struct Holds {
  std::mutex mutex;
  int count = 0;
};

// Never destroyed: a reader thread may still release its hold while the program exits.
Holds& holds() {
  static Holds* const all = new Holds;
  return *all;
}

}  // namespace

ActivityHold::ActivityHold() {
  Holds& h = holds();
  std::lock_guard<std::mutex> lock(h.mutex);
  if (h.count++ == 0) begin_system_activity();
}

ActivityHold::~ActivityHold() {
  Holds& h = holds();
  std::lock_guard<std::mutex> lock(h.mutex);
  if (--h.count == 0) end_system_activity();
}

int activity_holds() {
  Holds& h = holds();
  std::lock_guard<std::mutex> lock(h.mutex);
  return h.count;
}

}  // namespace tavro
