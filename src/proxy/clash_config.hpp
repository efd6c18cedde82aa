// The proxy list and its rendering as a Clash/Stash config. Pure functions: the same text is
// written to a file for the phone and served on the LAN as a subscription.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/json_value.hpp"
#include "base/wire.hpp"

namespace tavro {

// A proxy's protocol, as a record stores it (anything but "http" is socks5).
enum class ProxyType { socks5, http };
inline constexpr std::array<WireName<ProxyType>, 2> PROXY_TYPES{{
    {ProxyType::socks5, "socks5"},
    {ProxyType::http, "http"},
}};

// What the config sends through the proxy: every connection, or TikTok's domains only.
enum class Routing { all, tiktok };
inline constexpr std::array<WireName<Routing>, 2> ROUTINGS{{
    {Routing::all, "all"},
    {Routing::tiktok, "tiktok"},
}};

// The TikTok service, its content networks and API hosts: routed through the proxy group in
// the "tiktok" routing mode, one DOMAIN-SUFFIX rule each, in this order.
inline constexpr std::array<std::string_view, 12> TIKTOK_DOMAINS = {
    "tiktok.com",  "tiktokv.com",     "tiktokcdn.com", "tiktokcdn-us.com",
    "tiktokv.us",  "byteoversea.com", "ibytedtos.com", "ibyteimg.com",
    "byteimg.com", "muscdn.com",      "musical.ly",    "tik-tokapi.com",
};

// The proxy record as stored, from one object the page sent: exactly id, name, type, host,
// port, username, password in that order. `port` is an integer or the empty text. Raises
// TypeError when `p` is not an object or its name, host or type is set but not a text, so a
// save with one bad element stores nothing.
Json clean_proxy(const Json& p);

// One YAML scalar in double quotes: backslashes doubled, double quotes escaped, nothing else
// touched (a line break stays a line break). Null gives "", an integer its decimal form.
std::string q(const Json& value);

// Every value but exactly "all" means "tiktok".
bool routes_everything(const Json& routing);

// The config text for `proxies` (a list of proxy records, members read by name), LF line ends
// and one LF after the last line. A port that is neither empty, a number nor a decimal text
// raises ValueError; stored records never hold one.
std::string build_clash_yaml(const Json& proxies, const Json& routing = "tiktok");

}  // namespace tavro
