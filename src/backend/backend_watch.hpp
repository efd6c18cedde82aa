// BackendWatch: the backend's last answer, kept for whoever asks how the backend is doing (the
// status the sidebar shows, the views that explain a failed read). Every request the client
// sends reports to it; nothing else writes it. Thread-safe: one mutex around two values.
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/wire.hpp"

namespace tavro {

// What the backend's last answer says of the address and the key.
//   unknown      nothing asked yet since the program started (or since the keys changed)
//   ok           it answered and accepted the key
//   key_refused  it refused the key (401 or 403)
//   no_table     it answered, but a table of the rig's is missing (404 on the REST interface)
//   unreachable  nothing answered at the address
//   error        it answered with a server error, or broke off its answer
enum class BackendState { unknown, ok, key_refused, no_table, unreachable, error };
inline constexpr std::array<WireName<BackendState>, 6> BACKEND_STATES{{
    {BackendState::unknown, "unknown"},
    {BackendState::ok, "ok"},
    {BackendState::key_refused, "key_refused"},
    {BackendState::no_table, "no_table"},
    {BackendState::unreachable, "unreachable"},
    {BackendState::error, "error"},
}};

// What an HTTP status on `path` says of the backend. A client error other than the key's or a
// missing table is the request's own fault: the backend answered and took the key.
BackendState backend_state_of(int status, std::string_view path);

struct BackendSeen {
  BackendState state = BackendState::unknown;
  std::optional<double> at;  // when it was seen, seconds since the Unix epoch
};

class BackendWatch {
 public:
  void record(BackendState state);
  // Back to `unknown`: the address or the key changed, so the last answer says nothing now.
  void forget();
  BackendSeen seen() const;

 private:
  mutable std::mutex mutex_;
  BackendSeen seen_;  // guarded by mutex_
};

}  // namespace tavro
