// The states and kinds of the phone link that the page reads, each with its one table of wire
// texts (the page's vocabulary module is generated from these tables).
#pragma once

#include <array>

#include "base/wire.hpp"

namespace tavro {

// WebDriverAgent's launch as the dashboard shows it (`wda_state`).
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

// The phone link as a whole, the one answer to "is the link up?":
//   down        nothing serves and nothing is on its way (reason: what is missing, if known)
//   starting    a launch is building and its watcher is waiting for WebDriverAgent
//   up          WebDriverAgent answered through the forward at the last look
//   failed      the latest launch failed and nobody will try again by themselves
//   backing_off keep-alive saw the fault and waits before its next attempt
//   given_up    keep-alive stopped trying; the reason says what the user must do
enum class LinkState { down, starting, up, failed, backing_off, given_up };
inline constexpr std::array<WireName<LinkState>, 6> LINK_STATES{{
    {LinkState::down, "down"},
    {LinkState::starting, "starting"},
    {LinkState::up, "up"},
    {LinkState::failed, "failed"},
    {LinkState::backing_off, "backing_off"},
    {LinkState::given_up, "given_up"},
}};

// Why the link is not up.
enum class LinkReason {
  no_device,
  signing,
  missing_program,
  missing_project,
  launch_exited,
  not_answering,
  forward_missing
};
inline constexpr std::array<WireName<LinkReason>, 7> LINK_REASONS{{
    {LinkReason::no_device, "no_device"},
    {LinkReason::signing, "signing"},
    {LinkReason::missing_program, "missing_program"},
    {LinkReason::missing_project, "missing_project"},
    {LinkReason::launch_exited, "launch_exited"},
    {LinkReason::not_answering, "not_answering"},
    {LinkReason::forward_missing, "forward_missing"},
}};

}  // namespace tavro
