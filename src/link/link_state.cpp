#include "link/link_state.hpp"

namespace tavro {

namespace {

LinkReason give_up_reason(GiveUpReason reason) {
  switch (reason) {
    case GiveUpReason::no_device:
      return LinkReason::no_device;
    case GiveUpReason::signing:
      return LinkReason::signing;
    case GiveUpReason::missing_program:
      return LinkReason::missing_program;
    case GiveUpReason::missing_project:
      break;
  }
  return LinkReason::missing_project;
}

// Why a failed launch failed.
LinkReason failure_reason(const LinkFacts& f) {
  if (f.failure == WdaFailure::no_device) return LinkReason::no_device;
  if (f.failure == WdaFailure::signing) return LinkReason::signing;
  if (f.spawn_failed) return LinkReason::missing_program;
  // A launch still running failed by not answering within its time limit.
  return f.launch_running ? LinkReason::not_answering : LinkReason::launch_exited;
}

// What is missing while a launch of ours runs and WebDriverAgent does not answer.
std::optional<LinkReason> running_fault(const LinkFacts& f) {
  if (!f.launch_ours || !f.launch_running) return std::nullopt;
  // WebDriverAgent is asked through the forward: without it, its silence says nothing more.
  if (!f.wda_forward) return LinkReason::forward_missing;
  if (f.answering == false) return LinkReason::not_answering;
  return std::nullopt;
}

// What keep-alive waits to set right.
LinkReason waiting_reason(const LinkFacts& f) {
  if (f.launch_ours && !f.launch_running) return LinkReason::launch_exited;
  if (!f.wda_forward) return LinkReason::forward_missing;
  return LinkReason::not_answering;
}

}  // namespace

LinkView derive_link(const LinkFacts& f) {
  if (f.keep_alive_on && f.given_up) return {LinkState::given_up, give_up_reason(*f.given_up)};
  // A phone listing that timed out says nothing here: only WebDriverAgent's own answer does.
  if (f.answering == true || (f.wda_state == WdaState::ready && !f.answering.has_value())) {
    return {LinkState::up, std::nullopt};
  }
  if (f.wda_state == WdaState::starting) return {LinkState::starting, std::nullopt};
  // While keep-alive follows this launch, a fault is not the end: it will try again.
  const bool retrying = f.keep_alive_on && f.launch_ours;
  if (f.wda_state == WdaState::failed) {
    return {retrying ? LinkState::backing_off : LinkState::failed, failure_reason(f)};
  }
  if (f.keep_alive_on && f.keep_alive_waiting) return {LinkState::backing_off, waiting_reason(f)};
  if (const auto fault = running_fault(f)) return {LinkState::down, fault};
  if (f.listing == Listing::not_listed) return {LinkState::down, LinkReason::no_device};
  return {LinkState::down, std::nullopt};
}

}  // namespace tavro
