// How the phone link's one state is derived from everything the link knows: the launch, the
// forwards, what the probes saw and what keep-alive is doing. A pure function, tested as a table.
#pragma once

#include <optional>

#include "link/keep_alive.hpp"
#include "link/states.hpp"

namespace tavro {

// What the phone listing said at the last look.
enum class Listing { unknown, listed, not_listed };

struct LinkFacts {
  // The launch (after reconciliation with the last probe).
  WdaState wda_state = WdaState::stopped;
  std::optional<WdaFailure> failure;
  bool launch_ours = false;     // spawned by this program and not stopped since
  bool launch_running = false;  // its xcodebuild still runs
  bool spawn_failed = false;    // xcodebuild could not be run at all
  // WebDriverAgent's answer through the forward at the last look; unknown before any look.
  std::optional<bool> answering;
  bool wda_forward = false;  // the WebDriverAgent port is forwarded (by anyone)
  Listing listing = Listing::unknown;
  // Keep-alive.
  bool keep_alive_on = false;
  bool keep_alive_waiting = false;  // a fault was seen; the next attempt waits for the back-off
  std::optional<GiveUpReason> given_up;
};

struct LinkView {
  LinkState state = LinkState::down;
  std::optional<LinkReason> reason;
  bool operator==(const LinkView&) const = default;
};

LinkView derive_link(const LinkFacts& facts);

}  // namespace tavro
