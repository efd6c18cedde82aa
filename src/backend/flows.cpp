/*
 * Gathers the Flows view's figures: each stage table's row total through Supabase::count, and the
 * newest code's captured_at from a one-row read sorted newest first. Any exception from a read
 * empties only that field, so the other figures still arrive.
 */
#include "backend/flows.hpp"

#include <exception>

namespace tavro {

namespace {

std::optional<int64_t> rows_in(const Supabase& sb, const std::string& table) {
  try {
    return sb.count(table, {});
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json newest_capture(const Supabase& sb) {
  try {
    const Json answer = sb.request(
        {"GET", "/rest/v1/tavro_codes?select=captured_at&order=captured_at.desc&limit=1"});
    // Any answer other than a non-empty array whose first item is an object gives null, as does a
    // row without captured_at.
    return answer.is_array() && !answer.empty() && answer[0].is_object()
               ? answer[0].value("captured_at", Json(nullptr))
               : Json(nullptr);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

FlowCounts count_flows(const Supabase& sb) {
  return {rows_in(sb, "tavro_ads"), rows_in(sb, "tavro_formats"), rows_in(sb, "tavro_codes"),
          newest_capture(sb)};
}

}  // namespace tavro
