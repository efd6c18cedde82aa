// The flags that hold the proxy list and its subscription options, read afresh on every call.
#pragma once

#include "base/json_value.hpp"
#include "settings/settings_store.hpp"

namespace tavro {

// The stored list exactly as stored; an empty list when absent.
Json stored_proxies(const SettingsStore& store);
void store_proxies(const SettingsStore& store, const Json& list);

// The id the page last selected, or null. Storing a false value (null, "", …) stores null.
Json stored_selected_proxy(const SettingsStore& store);
Json store_selected_proxy(const SettingsStore& store, const Json& id);

// The routing mode as stored ("tiktok" when absent); any stored value is passed on as it is,
// and readers treat everything but "all" as "tiktok".
Json stored_proxy_routing(const SettingsStore& store);
// Stores "all" for exactly "all", else "tiktok".
void store_proxy_routing(const SettingsStore& store, const Json& routing);

// What the subscription server renders: the list and the routing mode, read together.
struct SubscriptionFlags {
  Json proxies;  // as stored_proxies
  Json routing;  // as stored_proxy_routing
};
SubscriptionFlags stored_subscription_flags(const SettingsStore& store);

// The LAN address the user typed in place of the detected one, as stored, or null.
Json stored_lan_ip_override(const SettingsStore& store);
// Stores the trimmed text, or null when nothing is left.
void store_lan_ip_override(const SettingsStore& store, const Json& ip);

}  // namespace tavro
