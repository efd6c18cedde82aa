// What kind of Mac this is, as macOS's own commands tell it: the system's version
// (`sw_vers -productVersion`) and the processor (`sysctl -n hw.optional.arm64`, which says 1 on
// Apple silicon also to a process that Rosetta translates, else `uname -m`). The updater asks
// before it installs a release that names the macOS and processors it runs on.
//
// The commands are run by name on every system, like the other Mac commands. A Linux build is a
// development build, which never installs an update: there sw_vers is missing, so the version is
// unknown and says why, and `uname -m` names the machine.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tavro {

enum class MacArch { arm64, x86_64 };

struct MacHost {
  std::optional<std::string> system_version;  // "14.5"; nothing when it could not be read
  std::string system_version_problem;         // then why, in the command's words
  std::optional<MacArch> arch;  // arm64 on Apple silicon (also under Rosetta); nothing: unknown
  std::string arch_problem;     // then why
};

// How long each of the commands may take.
inline constexpr std::chrono::seconds MAC_HOST_LIMIT{5};

// Asks the commands; never raises (a command that is missing or fails leaves its fact unknown).
MacHost read_mac_host();

}  // namespace tavro
