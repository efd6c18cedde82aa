// The operations of each area of the page. Every area's file begins with its table of rows —
// name, required and total argument counts, handler — followed by the handlers, so an
// operation's name leads to its code in one hop. operations.cpp joins the tables.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/json_value.hpp"
#include "core/api.hpp"
#include "bridge/args.hpp"

namespace tavro {

struct Operation {
  std::string_view name;
  size_t required;  // arguments the call must give
  size_t total;     // arguments it may give (the rest take their defaults)
  Json (*handler)(Api& api, const Args& args);
};

std::span<const Operation> app_operations();      // start-up, settings, env keys, desktop
std::span<const Operation> phone_operations();    // iproxy, WebDriverAgent, status, preview
std::span<const Operation> phones_operations();   // the list of phones this Mac drives
std::span<const Operation> tools_operations();    // launchers, live log, run records, log files
std::span<const Operation> backend_operations();  // counts, ads, codes, config, references
std::span<const Operation> poster_operations();   // poster, posts, flows
std::span<const Operation> signing_operations();  // signing inspection, WebDriverAgent's
                                                  // project, the photo importer
std::span<const Operation> setup_operations();    // setup checks, fixes, found UDID, ad settings
std::span<const Operation> proxy_operations();    // proxy list, config file, subscription
std::span<const Operation> update_operations();   // release check, apply, its progress

}  // namespace tavro
