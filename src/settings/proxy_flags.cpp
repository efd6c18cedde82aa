/*
 * Reads and writes the proxy flags through SettingsStore, one file access per call. The writers
 * normalise what they store: a false id becomes null, the routing one of two texts and a blank LAN
 * address null. The readers hand back stored values unchanged.
 */
#include "settings/proxy_flags.hpp"

#include "base/errors.hpp"
#include "base/text.hpp"

namespace tavro {

namespace {

constexpr const char* kProxies = "proxies";
constexpr const char* kSelected = "proxy_selected_id";
constexpr const char* kRouting = "proxy_routing";
constexpr const char* kLanIpOverride = "proxy_lan_ip_override";

}  // namespace

Json stored_proxies(const SettingsStore& store) {
  return store.get_flag(kProxies, Json::array());
}

void store_proxies(const SettingsStore& store, const Json& list) {
  store.set_flag(kProxies, list);
}

Json stored_selected_proxy(const SettingsStore& store) {
  return store.get_flag(kSelected, nullptr);
}

Json store_selected_proxy(const SettingsStore& store, const Json& id) {
  // A value json_truth rejects is stored as null; the value returned is what set_flag stored.
  return store.set_flag(kSelected, json_truth(id) ? id : Json(nullptr));
}

Json stored_proxy_routing(const SettingsStore& store) {
  return store.get_flag(kRouting, "tiktok");
}

void store_proxy_routing(const SettingsStore& store, const Json& routing) {
  // Only the exact text "all" selects all; any other value, a non-text included, stores "tiktok".
  const bool all = routing.is_string() && routing.get_ref<const std::string&>() == "all";
  store.set_flag(kRouting, all ? "all" : "tiktok");
}

SubscriptionFlags stored_subscription_flags(const SettingsStore& store) {
  // One read of the file per served request instead of one per flag.
  Json found = store.get_flags({kProxies, kRouting});
  return {found.contains(kProxies) ? std::move(found[kProxies]) : Json::array(),
          found.contains(kRouting) ? std::move(found[kRouting]) : Json("tiktok")};
}

Json stored_lan_ip_override(const SettingsStore& store) {
  return store.get_flag(kLanIpOverride, nullptr);
}

void store_lan_ip_override(const SettingsStore& store, const Json& ip) {
  if (!ip.is_null() && !ip.is_string()) {
    throw type_error(std::string("ip must be a text, not ") + ip.type_name());
  }
  // Null and an all-blank text both end up stored as null.
  const std::string trimmed = ip.is_string() ? trim(ip.get<std::string>()) : "";
  store.set_flag(kLanIpOverride, trimmed.empty() ? Json(nullptr) : Json(trimmed));
}

}  // namespace tavro
