// The states and kinds of supervision that the page reads, each with its one table of wire
// texts (the page's vocabulary module is generated from these tables).
#pragma once

#include <array>

#include "base/wire.hpp"

namespace tavro {

// WebDriverAgent's launch as the dashboard shows it.
enum class WdaState { stopped, starting, ready, failed };
inline constexpr std::array<WireName<WdaState>, 4> WDA_STATES{{
    {WdaState::stopped, "stopped"},
    {WdaState::starting, "starting"},
    {WdaState::ready, "ready"},
    {WdaState::failed, "failed"},
}};

// What a failed launch showed: no phone, a signing failure, or neither.
enum class WdaFailure { generic, no_device, signing };
inline constexpr std::array<WireName<WdaFailure>, 3> WDA_FAILURES{{
    {WdaFailure::generic, "generic"},
    {WdaFailure::no_device, "no_device"},
    {WdaFailure::signing, "signing"},
}};

// Who wrote a live-log line.
enum class LogSource { app, tool, setup, wda };
inline constexpr std::array<WireName<LogSource>, 4> LOG_SOURCES{{
    {LogSource::app, "app"},
    {LogSource::tool, "tool"},
    {LogSource::setup, "setup"},
    {LogSource::wda, "wda"},
}};

}  // namespace tavro
