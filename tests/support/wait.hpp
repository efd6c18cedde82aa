// Polling for something that happens on another thread or in another process.
#pragma once

#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "support/process_facts.hpp"

namespace tavro::testing {

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// Gone, or a zombie nobody has reaped yet: either way it runs no more.
inline bool process_ended(pid_t pid) {
  const auto facts = process_facts(pid);
  return !facts || facts->zombie;
}

}  // namespace tavro::testing
