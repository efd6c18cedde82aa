// process_facts.hpp on macOS, which has no /proc: libproc (proc_pidinfo, proc_listpids,
// proc_pidfdinfo) for the process table and this process's sockets, sysctl for command lines.
#pragma once

#include <arpa/inet.h>
#include <libproc.h>
#include <signal.h>
#include <sys/proc.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/process_facts.hpp"

namespace tavro::testing {

namespace detail {

// The arguments of `pid` joined by blanks: KERN_PROCARGS2 gives argc, the executable's path, NUL
// padding, then the arguments one after another, each ending in NUL.
inline std::string command_line_of(pid_t pid) {
  int mib[3] = {CTL_KERN, KERN_PROCARGS2, static_cast<int>(pid)};
  size_t size = 0;
  if (sysctl(mib, 3, nullptr, &size, nullptr, 0) != 0 || size < sizeof(int)) return "";
  std::string buffer(size, '\0');
  if (sysctl(mib, 3, buffer.data(), &size, nullptr, 0) != 0 || size < sizeof(int)) return "";
  buffer.resize(size);
  int argc = 0;
  std::memcpy(&argc, buffer.data(), sizeof argc);
  size_t at = buffer.find('\0', sizeof argc);  // the end of the executable's path
  at = buffer.find_first_not_of('\0', at);     // the first argument
  std::string line;
  for (int i = 0; i < argc && at != std::string::npos && at < buffer.size(); ++i) {
    const size_t end = std::min(buffer.find('\0', at), buffer.size());
    if (!line.empty()) line += ' ';
    line.append(buffer, at, end - at);
    at = end + 1;
  }
  return line;
}

}  // namespace detail

inline std::optional<ProcessFacts> process_facts(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return std::nullopt;
  ProcessFacts facts;
  struct proc_bsdinfo info;
  // A process that exists but shows no BSD record has ended and waits to be reaped.
  if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info) {
    facts.zombie = true;
    return facts;
  }
  facts.parent = static_cast<pid_t>(info.pbi_ppid);
  facts.zombie = info.pbi_status == SZOMB;
  if (!facts.zombie) facts.command_line = detail::command_line_of(pid);
  return facts;
}

inline std::vector<pid_t> children_of(pid_t parent) {
  // proc_listpids answers in bytes; room for more than asked, as the table changes meanwhile.
  const int needed = proc_listpids(PROC_PPID_ONLY, static_cast<uint32_t>(parent), nullptr, 0);
  if (needed <= 0) return {};
  std::vector<pid_t> pids(static_cast<size_t>(needed) / sizeof(pid_t) + 64);
  const int filled = proc_listpids(PROC_PPID_ONLY, static_cast<uint32_t>(parent), pids.data(),
                                   static_cast<int>(pids.size() * sizeof(pid_t)));
  pids.resize(filled > 0 ? static_cast<size_t>(filled) / sizeof(pid_t) : 0);
  std::erase(pids, 0);
  return pids;
}

// The listening TCP socket of this process on `port` (libproc has no system-wide socket table,
// unlike /proc/net/tcp); its soi_qlen counts the completed connections not yet accepted.
inline std::optional<int> accept_queue(uint16_t port) {
  const pid_t self = ::getpid();
  const int needed = proc_pidinfo(self, PROC_PIDLISTFDS, 0, nullptr, 0);
  if (needed <= 0) return std::nullopt;
  std::vector<struct proc_fdinfo> fds(static_cast<size_t>(needed) / sizeof(struct proc_fdinfo) +
                                      16);
  const int filled = proc_pidinfo(self, PROC_PIDLISTFDS, 0, fds.data(),
                                  static_cast<int>(fds.size() * sizeof(struct proc_fdinfo)));
  if (filled <= 0) return std::nullopt;
  fds.resize(static_cast<size_t>(filled) / sizeof(struct proc_fdinfo));
  for (const auto& fd : fds) {
    if (fd.proc_fdtype != PROX_FDTYPE_SOCKET) continue;
    struct socket_fdinfo socket;
    if (proc_pidfdinfo(self, fd.proc_fd, PROC_PIDFDSOCKETINFO, &socket, sizeof socket) !=
        sizeof socket) {
      continue;
    }
    if (socket.psi.soi_kind != SOCKINFO_TCP) continue;
    const struct tcp_sockinfo& tcp = socket.psi.soi_proto.pri_tcp;
    if (tcp.tcpsi_state != TSI_S_LISTEN) continue;
    if (ntohs(static_cast<uint16_t>(tcp.tcpsi_ini.insi_lport)) != port) continue;
    return socket.psi.soi_qlen;
  }
  return std::nullopt;
}

}  // namespace tavro::testing
