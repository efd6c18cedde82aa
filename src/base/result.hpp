// The result envelope of every bridge operation: `ok` alone decides success; `error` holds the
// user's message when it is false. Subsystems return these directly for expected failures.
#pragma once

#include <string>

#include "base/json_value.hpp"

namespace tavro {

inline Json ok_result() {
  Json r = Json::object();
  r["ok"] = true;
  return r;
}

inline Json ok_note(const std::string& note) {
  Json r = ok_result();
  r["note"] = note;
  return r;
}

inline Json error_result(const std::string& text) {
  Json r = Json::object();
  r["ok"] = false;
  r["error"] = text;
  return r;
}

}  // namespace tavro
