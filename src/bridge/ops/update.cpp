// Self-update: the release check, the apply and its progress record, each answered from the
// updater's own types in the members and order the page reads.
#include "bridge/ops/areas.hpp"
#include "bridge/result.hpp"

namespace tavro {

namespace {

Json check_for_update(Api& api, const Args& args);
Json apply_update(Api& api, const Args& args);
Json get_update_progress(Api& api, const Args& args);

}  // namespace

std::span<const Operation> update_operations() {
  static constexpr Operation rows[] = {
      // name, required and total argument counts, handler
      {"check_for_update", 0, 0, check_for_update},
      {"apply_update", 0, 0, apply_update},
      {"get_update_progress", 0, 0, get_update_progress},
  };
  return rows;
}

// The answers, also for the update tests that call the updater directly.

// {ok, available, version, notes, current, bundled, verified, runnable, why}, or
// {ok false, error}.
Json update_check_json(const UpdateCheck& check) {
  if (check.error) return error_result(*check.error);
  Json r = ok_result();
  r["available"] = check.available;
  r["version"] = check.version;
  r["notes"] = check.notes;
  r["current"] = check.current;
  r["bundled"] = check.bundled;
  r["verified"] = check.verified;
  r["runnable"] = check.runnable;
  r["why"] = optional_json(check.why);
  return r;
}

// {ok, started}, or {ok false, error}.
Json update_start_json(const Outcome& started) {
  Json r = outcome_result(started);
  if (started.ok()) r["started"] = true;
  return r;
}

// {phase, pct, error, done}; the operation adds ok after them.
Json update_progress_json(const UpdateProgress& progress) {
  Json r = Json::object();
  r["phase"] = wire_text(UPDATE_PHASES, progress.phase);
  r["pct"] = progress.pct;
  r["error"] = optional_json(progress.error);
  r["done"] = progress.done;
  return r;
}

namespace {

Json check_for_update(Api& api, const Args& /*args*/) {
  return update_check_json(api.updater().check());
}

Json apply_update(Api& api, const Args& /*args*/) {
  return update_start_json(api.updater().start_apply());
}

Json get_update_progress(Api& api, const Args& /*args*/) {
  Json r = update_progress_json(api.updater().progress());
  r["ok"] = true;
  return r;
}

}  // namespace

}  // namespace tavro
