// The page's answers for the phone link, the tool slot and the events: each member in the order
// the page (and its tests) read it.
#pragma once

#include "base/json_value.hpp"
#include "core/events.hpp"
#include "health/probes.hpp"
#include "link/phone_link.hpp"
#include "supervision/process_manager.hpp"

namespace tavro {

// ok, detail and, when the listing was read, found.
Json phone_listing_json(const PhoneListing& listing);

// The tool slot's current run: running, name, started_at, finished_at, exit_code, stopped, end,
// what its output showed (ads_found, tavro_code, upload_failed), run_id.
Json tool_json(const JobsSnapshot& jobs);

// on, attempts_today, last_restart, last_cause, given_up ({reason, detail} or null).
Json keep_alive_json(const KeepAliveSnapshot& keep_alive);

// state, reason, since.
Json link_json(const LinkSnapshot& link);

// Our WebDriverAgent launch's process: running, pid, since (both null unless it runs).
Json launch_json(const LaunchSnapshot& launch);

// seq, at, kind, then the kind's own members, then, for a phone's event, phone (its id).
Json event_json(const Event& event);

}  // namespace tavro
