// The answer envelope of every bridge operation: `ok` alone decides success; `error` holds the
// user's message when it is false, `code` (where the page acts on the kind of failure) its
// stable name, and some successes carry a `note`. Only the bridge builds it; subsystems return
// their own types (an Outcome for an action) and the operations encode them here.
#pragma once

#include <string>

#include "base/json_value.hpp"
#include "base/outcome.hpp"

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

inline Json error_result(const std::string& text, ErrorCode code) {
  Json r = error_result(text);
  r["code"] = wire_text(ERROR_CODES, code);
  return r;
}

inline Json outcome_result(const Outcome& outcome) {
  if (outcome.error) {
    return outcome.code ? error_result(*outcome.error, *outcome.code)
                        : error_result(*outcome.error);
  }
  return outcome.note ? ok_note(*outcome.note) : ok_result();
}

}  // namespace tavro
