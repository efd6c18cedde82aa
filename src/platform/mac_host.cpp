/*
 * Learns the macOS version and the processor by running system commands, each bounded by
 * MAC_HOST_LIMIT through run_command_split. ask boils one command down to its first output line or
 * a one-line reason. read_mac_host asks sw_vers, then sysctl, and runs uname -m only when sysctl
 * does not answer 1.
 */
#include "platform/mac_host.hpp"

#include <vector>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "platform/process.hpp"

namespace tavro {

namespace {

// The first line a command printed when it succeeded, or why there is none.
struct Answer {
  std::optional<std::string> line;
  std::string problem;
};

// Reads argv[0] and argv[1], so every call passes at least two words. A timeout, a Failure or an
// empty or failing run gives no line. The reason is then the first stderr line, or for example
// "sw_vers -productVersion exited with status 1".
Answer ask(const std::vector<std::string>& argv) {
  const std::string command = argv[0] + " " + argv[1];
  try {
    const auto r = run_command_split(argv, MAC_HOST_LIMIT);
    if (r.timed_out()) return {std::nullopt, timeout_text(argv, MAC_HOST_LIMIT)};
    const std::string out = trim(r.out.substr(0, r.out.find('\n')));
    if (*r.status == 0 && !out.empty()) return {out, {}};
    const std::string err = trim(r.err.substr(0, r.err.find('\n')));
    if (!err.empty()) return {std::nullopt, err};
    return {std::nullopt,
            command + (*r.status == 0 ? " printed nothing"
                                      : " exited with status " + std::to_string(*r.status))};
  } catch (const Failure& f) {
    return {std::nullopt, f.what()};
  }
}

}  // namespace

MacHost read_mac_host() {
  MacHost host;
  const Answer version = ask({"sw_vers", "-productVersion"});
  host.system_version = version.line;
  host.system_version_problem = version.problem;
  // Rosetta hides Apple silicon from uname, not from this question.
  if (ask({"sysctl", "-n", "hw.optional.arm64"}).line == "1") {
    host.arch = MacArch::arm64;
    return host;
  }
  const Answer machine = ask({"uname", "-m"});
  if (machine.line == "x86_64") {
    host.arch = MacArch::x86_64;
  } else if (machine.line == "arm64" || machine.line == "aarch64") {
    host.arch = MacArch::arm64;
  } else {
    // An unexpected machine name is quoted ("uname -m says " plus its word); a failed uname passes
    // on its reason.
    host.arch_problem = machine.line ? "uname -m says " + *machine.line : machine.problem;
  }
  return host;
}

}  // namespace tavro
