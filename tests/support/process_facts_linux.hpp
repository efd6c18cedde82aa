// process_facts.hpp on Linux: /proc.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "support/process_facts.hpp"

namespace tavro::testing {

inline std::optional<ProcessFacts> process_facts(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid);
  std::ifstream stat(folder + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return std::nullopt;
  // "pid (name) S ppid ...": the name may hold blanks and brackets, so read after the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  char state = 0;
  ProcessFacts facts;
  fields >> state >> facts.parent;
  facts.zombie = state == 'Z';
  std::ifstream cmdline(folder + "/cmdline", std::ios::binary);
  facts.command_line.assign(std::istreambuf_iterator<char>(cmdline), {});
  if (!facts.command_line.empty() && facts.command_line.back() == '\0') {
    facts.command_line.pop_back();
  }
  std::replace(facts.command_line.begin(), facts.command_line.end(), '\0', ' ');
  return facts;
}

inline std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    const auto facts = process_facts(pid);
    if (facts && facts->parent == parent) children.push_back(pid);
  }
  return children;
}

// The LISTEN row of /proc/net/tcp for 0.0.0.0:port; its receive queue is the accept queue. The
// table lists every process's sockets, but only one socket at a time listens on a port.
inline std::optional<int> accept_queue(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "00000000:%04X", port);
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (local != wanted || state != "0A") continue;
    return std::stoi(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return std::nullopt;
}

}  // namespace tavro::testing
