// What an action of a subsystem came to: done (perhaps with a note worth showing), or refused
// for a reason the user can act on. Expected refusals are returned this way by every subsystem;
// what fails unexpectedly is thrown (tavro::Failure, SupabaseError) and caught at the bridge.
// Only the bridge turns an Outcome into the page's answer.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "base/wire.hpp"

namespace tavro {

// The refusals the page acts on by kind rather than by showing them, named by a stable code
// beside the user's text.
enum class ErrorCode { wda_build_running, env_missing, phone_not_listed };
inline constexpr std::array<WireName<ErrorCode>, 3> ERROR_CODES{{
    {ErrorCode::wda_build_running, "wda_build_running"},
    {ErrorCode::env_missing, "env_missing"},
    {ErrorCode::phone_not_listed, "phone_not_listed"},
}};

struct Outcome {
  std::optional<std::string> error;  // the user's words; nothing when it was done
  std::optional<std::string> note;   // said beside a success
  std::optional<ErrorCode> code;     // with some errors

  bool ok() const { return !error; }

  static Outcome done() { return {}; }
  static Outcome noted(std::string note) { return {std::nullopt, std::move(note), std::nullopt}; }
  static Outcome refused(std::string error, std::optional<ErrorCode> code = std::nullopt) {
    return {std::move(error), std::nullopt, code};
  }
};

}  // namespace tavro
