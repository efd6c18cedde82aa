#include "bridge/vocabulary.hpp"

#include "base/outcome.hpp"
#include "proxy/clash_config.hpp"
#include "runs/launchers.hpp"
#include "runs/poster.hpp"
#include "runs/tool_output.hpp"
#include "setup/setup_checks.hpp"
#include "signing/signing.hpp"
#include "core/events.hpp"
#include "link/keep_alive.hpp"
#include "link/states.hpp"
#include "supervision/states.hpp"
#include "update/updater.hpp"

namespace tavro {

namespace {

// export const Name = Object.freeze({ a: "a", b: "b" });
template <typename Enum, std::size_t N>
std::string exported(const char* name, const std::array<WireName<Enum>, N>& table) {
  std::string line = std::string("export const ") + name + " = Object.freeze({ ";
  for (std::size_t i = 0; i < N; ++i) {
    const std::string text(table[i].text);
    line += (i == 0 ? "" : ", ") + text + ": \"" + text + "\"";
  }
  return line + " });\n";
}

}  // namespace

std::string vocabulary_module() {
  return "// The states and kinds that the program and the page share, generated from the "
         "program's\n"
         "// tables (cmake --build --preset debug --target vocabulary); do not edit by hand.\n"
         "// Each value is its own wire text; a name the program does not have is undefined "
         "here, and the\n"
         "// vocabulary test refuses a page that uses one.\n"
         "\n" +
         exported("WdaState", WDA_STATES) + exported("WdaFailure", WDA_FAILURES) +
         exported("LogSource", LOG_SOURCES) + exported("GiveUpReason", GIVE_UP_REASONS) +
         exported("RestartCause", RESTART_CAUSES) + exported("RunName", RUN_NAMES) +
         exported("RunEnd", RUN_ENDS) + exported("CheckStatus", setup::CHECK_STATUSES) +
         exported("FixKind", setup::FIX_KINDS) + exported("UpdatePhase", UPDATE_PHASES) +
         exported("ProfileState", PROFILE_STATES) + exported("ProxyType", PROXY_TYPES) +
         exported("Routing", ROUTINGS) + exported("PostKind", POST_KINDS) +
         exported("ErrorCode", ERROR_CODES) + exported("LinkState", LINK_STATES) +
         exported("LinkReason", LINK_REASONS) + exported("EventKind", EVENT_KINDS) +
         exported("StoppedBy", STOPPED_BY);
}

}  // namespace tavro
