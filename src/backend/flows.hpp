// What the Flows view reads from the backend: how many rows each stage's table holds and when
// the newest code was captured. Counted by the service (Prefer: count=exact), never by fetching
// rows: the hosted service returns at most 1,000 rows per request, so a count of fetched rows
// stops at 1,000 however many there are.
#pragma once

#include <cstdint>
#include <optional>

#include "backend/supabase_client.hpp"
#include "base/json_value.hpp"

namespace tavro {

struct FlowCounts {
  // Nothing where that read failed: the view shows it as unknown and the rest still shows.
  std::optional<int64_t> ads;
  std::optional<int64_t> formats;
  std::optional<int64_t> codes;
  Json newest_code = nullptr;  // the newest code's captured_at; null when none or unreadable
};

FlowCounts count_flows(const Supabase& sb);

}  // namespace tavro
