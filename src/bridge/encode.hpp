// The page's answers for what the subsystems return in their own types: each member in the
// order the page (and its tests) read it. Used by the operations and by tests that call a
// subsystem directly and check what the page would get.
#pragma once

#include <vector>

#include "backend/daily_counts.hpp"
#include "backend/supabase_client.hpp"
#include "base/json_value.hpp"
#include "runs/poster.hpp"
#include "setup/setup_checks.hpp"
#include "signing/importer.hpp"
#include "signing/signing.hpp"

namespace tavro {

// ok, identities, identities_ok, profile_dirs, profile_count, state and, when a profile was
// chosen, team, app_id, profile_name, expiry_iso, days_remaining, matched_by and note;
// discovery_log last.
Json signing_status_json(const SigningStatus& status);

// id, name, status, detail, fixable, optional, fix_kind, fix_label, instructions, meta (an
// object, empty for a check that found nothing more).
Json check_row_json(const setup::CheckRow& row);

// ok, checks, all_required_ok.
Json setup_status_json(const setup::CheckRun& run);

// ok, installed, running, last_exit.
Json importer_status_json(const ImporterStatus& status);

// ads_today, codes_today, then ok.
Json today_counts_json(const TodayCounts& today);

// deleted, images_deleted, images_failed, image_count, then ok.
Json ad_deletion_json(const AdDeletion& deletion);

// [{date, ads, codes}], oldest first.
Json day_counts_json(const std::vector<DayCount>& days);

// [{name, created_at, size, url}], in the listing's order.
Json listed_files_json(const std::vector<ListedFile>& files);

// valid, unposted (the number of items), items: [{name, kind, images}], and error when the
// folder could not be read.
Json poster_folder_json(const PosterFolder& folder);

// timestamp, item, kind, caption, published, tavro_code.
Json post_row_json(const PostRow& post);

}  // namespace tavro
