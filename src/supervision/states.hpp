// The states and kinds of supervision that the page reads, each with its one table of wire
// texts (the page's vocabulary module is generated from these tables).
#pragma once

#include <array>

#include "base/wire.hpp"

namespace tavro {

// Who wrote a live-log line.
enum class LogSource { app, tool, setup, wda };
inline constexpr std::array<WireName<LogSource>, 4> LOG_SOURCES{{
    {LogSource::app, "app"},
    {LogSource::tool, "tool"},
    {LogSource::setup, "setup"},
    {LogSource::wda, "wda"},
}};

// Who stopped a tool run that did not end by itself: the user's Stop, or the program (its
// shutdown, an update).
enum class StopBy { user, program };
inline constexpr std::array<WireName<StopBy>, 2> STOPPED_BY{{
    {StopBy::user, "user"},
    {StopBy::program, "program"},
}};

}  // namespace tavro
