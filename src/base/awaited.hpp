// A value made once on one thread that other threads wait for. The window app shows its window
// first and builds the program's state after it (reading the tools folder may make macOS ask the
// user, and that question needs a window to belong to); the page's calls, which may already be
// on their way, wait here until the state exists instead of being refused.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace tavro {

template <class T>
class Awaited {
 public:
  // Publishes the value; every waiter, present and later, gets it. Set once.
  void set(std::unique_ptr<T> value) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = std::move(value);
    changed_.notify_all();
  }

  // The value, once it is there, as long as that takes.
  T& wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return value_ != nullptr; });
    --waiting_;
    return *value_;
  }

  // Waits until at least `count` threads are held in wait(): for a test that must see a call
  // held before it lets the value be made.
  void wait_for_waiters(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= count || value_ != nullptr; });
  }

  bool ready() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_ != nullptr;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_ptr<T> value_;
  std::size_t waiting_ = 0;
};

}  // namespace tavro
