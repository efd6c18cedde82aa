/*
 * Turns SIGINT and SIGTERM into one byte on a close-on-exec pipe for an event loop to read, unless
 * the shared stopping flag is already set.
 */
#include "platform/stop_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace tavro {

namespace {

int g_signal_pipe[2] = {-1, -1};

std::atomic<bool> g_stopping{false};
static_assert(std::atomic<bool>::is_always_lock_free, "used in a signal handler");

void on_stop_signal(int signo) {
  // The exchange both sets the flag and reports whether it was already set. A repeat signal, or
  // one after mark_stopping, exits at once, for example 130 for SIGINT (2).
  if (g_stopping.exchange(true)) std::_Exit(128 + signo);
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
}

}  // namespace

int watch_stop_signals() {
  if (g_signal_pipe[0] != -1) return g_signal_pipe[0];
  if (::pipe(g_signal_pipe) != 0) return -1;
  for (int fd : g_signal_pipe) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  return g_signal_pipe[0];
}

void mark_stopping() {
  g_stopping = true;
}

}  // namespace tavro
