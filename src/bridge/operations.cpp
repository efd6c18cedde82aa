#include "bridge/operations.hpp"

#include "base/errors.hpp"
#include "bridge/guarded.hpp"
#include "bridge/ops/areas.hpp"

namespace tavro {

// Every operation the page can call: name, required and total argument counts, method.
// Only operations that are built are listed; any other name answers "unknown operation".
const std::vector<Operation>& operations() {
  static const std::vector<Operation> index = [] {
    std::vector<Operation> rows = {
        {"get_bootstrap", 0, 0, &Api::get_bootstrap},
        {"recheck_env", 0, 0, &Api::recheck_env},
        {"save_app_settings", 1, 1, &Api::save_app_settings},
        {"save_env", 1, 1, &Api::save_env},
        {"open_url", 1, 1, &Api::open_url},
        {"copy_text", 1, 1, &Api::copy_text},
        {"debug_log", 1, 1, &Api::debug_log},
        {"get_status", 0, 0, &Api::get_status},
        {"start_iproxy", 0, 0, &Api::start_iproxy},
        {"start_wda", 0, 0, &Api::start_wda},
        {"stop_wda", 0, 0, &Api::stop_wda},
        {"capture_screenshot", 0, 0, &Api::capture_screenshot},
        {"get_preview_prefs", 0, 0, &Api::get_preview_prefs},
        {"set_preview_prefs", 2, 2, &Api::set_preview_prefs},
        {"start_ad_finder", 1, 1, &Api::start_ad_finder},
        {"start_code_grabber", 1, 1, &Api::start_code_grabber},
        {"stop_tool", 0, 0, &Api::stop_tool},
        {"get_last_ad_run", 0, 0, &Api::get_last_ad_run},
        {"record_ad_run", 1, 1, &Api::record_ad_run},
        {"get_live_log", 1, 1, &Api::get_live_log},
        {"clear_live_log", 0, 0, &Api::clear_live_log},
        {"read_log_file", 1, 2, &Api::read_log_file},
        {"get_poster_prefs", 0, 0, &Api::get_poster_prefs},
        {"save_poster_prefs", 1, 1, &Api::save_poster_prefs},
        {"pick_poster_folder", 0, 0, &Api::pick_poster_folder},
        {"poster_folder_status", 1, 1, &Api::poster_folder_status},
        {"start_poster", 1, 1, &Api::start_poster},
        {"get_poster_posts", 0, 1, &Api::get_poster_posts},
        {"get_flows", 0, 0, &Api::get_flows},
        {"get_dashboard_counts", 0, 0, &Api::get_dashboard_counts},
        {"get_ads", 1, 1, &Api::get_ads},
        {"delete_ads", 1, 1, &Api::delete_ads},
        {"get_codes", 0, 0, &Api::get_codes},
        {"set_code_used", 2, 2, &Api::set_code_used},
        {"get_config", 0, 0, &Api::get_config},
        {"save_config", 1, 1, &Api::save_config},
        {"reset_config", 0, 0, &Api::reset_config},
        {"list_references", 1, 1, &Api::list_references},
        {"upload_reference", 3, 3, &Api::upload_reference},
        {"delete_reference", 2, 2, &Api::delete_reference},
        {"move_reference", 3, 3, &Api::move_reference},
    };
    for (const auto& row : proxy_operations()) rows.push_back(row);
    return rows;
  }();
  return index;
}

const Operation* find_operation(std::string_view name) {
  for (const auto& op : operations()) {
    if (op.name == name) return &op;
  }
  return nullptr;
}

namespace {

std::string plural(size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

void check_arity(const Operation& op, size_t given) {
  const std::string name(op.name);
  if (given < op.required) {
    throw type_error(name + "() missing " + plural(op.required - given, "required argument"));
  }
  if (given > op.total) {
    throw type_error(name + "() takes " + plural(op.total, "argument") + " but " +
                     std::to_string(given) + (given == 1 ? " was" : " were") + " given");
  }
}

}  // namespace

CallOutcome call_operation(Api& api, std::string_view name, const Json& args) {
  const Operation* op = find_operation(name);
  if (op == nullptr) return {false, error_result("unknown operation: " + std::string(name))};
  if (!args.is_array()) {
    return {true, error_result("TypeError: the arguments must be a JSON array")};
  }
  return {true, guarded([&] {
            check_arity(*op, args.size());
            return op->handler ? op->handler(api, Args(args)) : (api.*(op->method))(Args(args));
          })};
}

}  // namespace tavro
