// Proxies: the list, the Clash/Stash config written to a file, and the LAN subscription with
// its QR code. No operation here prints a proxy record, and no error text carries one.
#include "base/base64.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/home.hpp"
#include "base/text.hpp"
#include "core/api.hpp"
#include "bridge/ops/areas.hpp"
#include "bridge/result.hpp"
#include "platform/desktop.hpp"
#include "platform/lan_address.hpp"
#include "platform/process.hpp"
#include "platform/qr_png.hpp"
#include "proxy/clash_config.hpp"
#include "settings/proxy_flags.hpp"

namespace tavro {
namespace {
Json get_proxies(Api& api, const Args& args);
Json save_proxies(Api& api, const Args& args);
Json set_selected_proxy(Api& api, const Args& args);
Json generate_stash_config(Api& api, const Args& args);
Json reveal_path(Api& api, const Args& args);
Json get_proxy_server(Api& api, const Args& args);
Json restart_proxy_server(Api& api, const Args& args);
Json set_proxy_routing(Api& api, const Args& args);
Json set_lan_ip_override(Api& api, const Args& args);
Json proxy_qr(Api& api, const Args& args);
}  // namespace

// save_proxies takes the list and an optional selected id. The other one-argument operations take
// a single value or options object.
std::span<const Operation> proxy_operations() {
  static const Operation rows[] = {
      // name, required and total argument counts, handler
      {"get_proxies", 0, 0, get_proxies},
      {"save_proxies", 1, 2, save_proxies},
      {"set_selected_proxy", 1, 1, set_selected_proxy},
      {"generate_stash_config", 1, 1, generate_stash_config},
      {"reveal_path", 1, 1, reveal_path},
      {"get_proxy_server", 0, 0, get_proxy_server},
      {"restart_proxy_server", 0, 0, restart_proxy_server},
      {"set_proxy_routing", 1, 1, set_proxy_routing},
      {"set_lan_ip_override", 1, 1, set_lan_ip_override},
      {"proxy_qr", 1, 1, proxy_qr},
  };
  return rows;
}

namespace {

// The leading ~ is resolved by expand_home when the path is used.
constexpr const char* kDefaultConfigPath = "~/Desktop/stash-config.yaml";

// A member of `opts` that is present and not empty, as text; a value of another kind fails.
std::optional<std::string> option_text(const Json& opts, const char* name) {
  // Options that are not an object, null included, give no value, so every caller falls back to
  // its default.
  if (!opts.is_object()) return std::nullopt;
  const auto it = opts.find(name);
  // A falsy member counts as absent. A truthy member that is not text throws, so {"path": 5} fails
  // with "path must be a text".
  if (it == opts.end() || !json_truth(*it)) return std::nullopt;
  if (!it->is_string()) throw type_error(std::string(name) + " must be a text");
  return it->get<std::string>();
}

// The system's reason alone: our file failures end in ": '<path>'", which the message
// already names.
std::string reason_without_path(const std::string& text, const std::string& path) {
  // For example, "No such file: '/x/y.yaml'" with path "/x/y.yaml" becomes "No such file". The
  // length check keeps compare inside the string, and text without the suffix comes back
  // unchanged.
  const std::string suffix = ": '" + path + "'";
  if (text.size() >= suffix.size() &&
      text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return text.substr(0, text.size() - suffix.size());
  }
  return text;
}

// This is the common answer of get_proxy_server, restart_proxy_server and set_lan_ip_override.
// subscription_address picks the LAN address and URL from the detected address, the stored
// override and the server's port.
Json server_report(Api& api) {
  const Json detected = optional_json(detect_lan_ip());
  const Json override_ip = stored_lan_ip_override(api.store());
  const ProxyServer::Report state = api.proxy_server().report();
  const SubscriptionAddress address = subscription_address(detected, override_ip, state.port);
  Json r = ok_result();
  r["running"] = state.running;
  r["port"] = optional_json(state.port);
  r["error"] = optional_json(state.error);
  r["lan_ip"] = address.lan_ip;
  r["lan_ip_detected"] = detected;
  r["lan_ip_override"] = override_ip;
  r["url"] = address.url;
  r["routing"] = stored_proxy_routing(api.store());
  return r;
}

Json get_proxies(Api& api, const Args& /*args*/) {
  Json r = ok_result();
  r["proxies"] = stored_proxies(api.store());
  r["selected_id"] = stored_selected_proxy(api.store());
  return r;
}

// Null stores an empty list, and any other non-list throws before the store is touched. The
// selected id (null when the second argument is absent) is stored after the list, and the response
// shows what store_selected_proxy returned.
Json save_proxies(Api& api, const Args& args) {
  const Json& given = args.at(0);
  if (!given.is_null() && !given.is_array()) {
    throw type_error(std::string("proxies must be a list, not ") + given.type_name());
  }
  // Every element is cleaned before anything is stored: one bad element stores nothing.
  Json cleaned = Json::array();
  if (given.is_array()) {
    for (const Json& p : given) cleaned.push_back(clean_proxy(p));
  }
  store_proxies(api.store(), cleaned);
  Json r = ok_result();
  r["proxies"] = cleaned;
  r["selected_id"] = store_selected_proxy(api.store(), args.get_or(1, nullptr));
  return r;
}

Json set_selected_proxy(Api& api, const Args& args) {
  store_selected_proxy(api.store(), args.at(0));
  return ok_result();
}

Json generate_stash_config(Api& api, const Args& args) {
  const Json& opts = args.at(0);
  // Null opts are accepted: option_text then yields nothing, so the stored routing and the default
  // path apply.
  if (!opts.is_null() && !opts.is_object()) {
    throw type_error(std::string("opts must be an object, not ") + opts.type_name());
  }
  const Json proxies = stored_proxies(api.store());
  // Only an empty stored list is refused here; a stored value that is not a list passes on to
  // build_clash_yaml.
  if (proxies.is_array() && proxies.empty()) {
    return error_result("No proxies saved \u2014 add at least one first.");
  }
  const auto routing = option_text(opts, "routing");
  const Json mode = routing ? Json(*routing) : stored_proxy_routing(api.store());
  const std::string text = build_clash_yaml(
      proxies, wire_text(ROUTINGS, routes_everything(mode) ? Routing::all : Routing::tiktok));
  const std::string path = expand_home(option_text(opts, "path").value_or(kDefaultConfigPath));
  try {
    // Through links: users keep the file in a synced folder and link it from the Desktop.
    write_file_atomic_through_links(path, text);
  } catch (const Failure& f) {
    // The failure still carries the YAML preview, so the page can show the config that could not
    // be written.
    Json r = error_result("Couldn't write " + path + ": " + reason_without_path(f.what(), path));
    r["preview"] = text;
    return r;
  }
  Json r = ok_result();
  r["path"] = path;
  r["preview"] = text;
  r["count"] = proxies.size();
  return r;
}

Json reveal_path(Api& /*api*/, const Args& args) {
  // A missing or empty path and a path that does not exist give the same message. run_opener's
  // optional text is the failure reason.
  const std::string path = expand_home(args.optional_text(0, "path").value_or(""));
  if (path.empty() || !path_exists(path)) {
    return error_result("File not found \u2014 generate the config first.");
  }
  const auto problem = run_opener(reveal_path_command(path));
  return problem ? error_result(*problem) : ok_result();
}

Json get_proxy_server(Api& api, const Args& /*args*/) {
  return server_report(api);
}

Json restart_proxy_server(Api& api, const Args& /*args*/) {
  // The report is taken after the restart, so it shows the new running state, port and error.
  api.proxy_server().restart();
  return server_report(api);
}

Json set_proxy_routing(Api& api, const Args& args) {
  store_proxy_routing(api.store(), args.at(0));
  Json r = ok_result();
  // The routing is read back from the store, so the answer is the value as kept, not the raw
  // argument.
  r["routing"] = stored_proxy_routing(api.store());
  return r;
}

Json set_lan_ip_override(Api& api, const Args& args) {
  store_lan_ip_override(api.store(), args.at(0));
  // The report is recomputed, so its lan_ip and url already reflect the new override.
  return server_report(api);
}

Json proxy_qr(Api& /*api*/, const Args& args) {
  // Surrounding whitespace is trimmed first, so blank text is refused as "no URL". A Failure while
  // building the PNG becomes an error answer, not a throw.
  const std::string text = trim(args.optional_text(0, "text").value_or(""));
  if (text.empty()) return error_result("no URL");
  try {
    Json r = ok_result();
    r["data_uri"] = "data:image/png;base64," + base64_encode(qr_png(text));
    return r;
  } catch (const Failure& f) {
    return error_result(std::string("QR unavailable: ") + f.what());
  }
}

}  // namespace
}  // namespace tavro
