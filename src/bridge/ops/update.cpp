// Self-update: the release check, the apply and its progress record.
#include "base/result.hpp"
#include "bridge/ops/areas.hpp"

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

namespace {

Json check_for_update(Api& api, const Args& /*args*/) {
  return api.updater().check();
}

Json apply_update(Api& api, const Args& /*args*/) {
  return api.updater().start_apply();
}

Json get_update_progress(Api& api, const Args& /*args*/) {
  Json r = api.updater().progress();
  r["ok"] = true;
  return r;
}

}  // namespace

}  // namespace tavro
