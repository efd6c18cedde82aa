/*
 * Writes the text and a newline under one process-wide mutex, then flushes, so each line leaves
 * whole.
 */
#include "base/console.hpp"

#include <cstdio>
#include <mutex>

namespace tavro {

void print_line(std::string_view text) {
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace tavro
