// What tests learn about processes and sockets from the system rather than from the code under
// test: whether a process still runs, its parent and command line, a process's children, and the
// connections a listening socket holds unaccepted. Linux answers from /proc, macOS through libproc
// and sysctl (process_facts_macos.hpp, which tests/macos/check_macos_sources.sh compiles here).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavro::testing {

struct ProcessFacts {
  pid_t parent = 0;
  bool zombie = false;       // ended, not yet reaped: it runs no more
  std::string command_line;  // the arguments joined by blanks
};

// The facts of a process, or nullopt when there is none with that id.
std::optional<ProcessFacts> process_facts(pid_t pid);

// The processes whose parent is `parent`, zombies included.
std::vector<pid_t> children_of(pid_t parent);

// Connections the system has completed for a socket of this process that listens on `port` on
// every interface, which the program has not accepted yet; nullopt when there is no such socket.
std::optional<int> accept_queue(uint16_t port);

}  // namespace tavro::testing

// TAVRO_CHECK_MACOS_BRANCH: the macOS branch on another system, as the syntax check compiles it.
#if defined(__APPLE__) || defined(TAVRO_CHECK_MACOS_BRANCH)
#include "support/process_facts_macos.hpp"
#elif defined(__linux__)
#include "support/process_facts_linux.hpp"
#else
#error "process facts: only Linux (/proc) and macOS (libproc) are known"
#endif
