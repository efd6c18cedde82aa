#include "backend/backend_watch.hpp"

#include "base/time.hpp"

namespace tavro {

BackendState backend_state_of(int status, std::string_view path) {
  if (status == 401 || status == 403) return BackendState::key_refused;
  if (status == 404 && path.rfind("/rest/v1/", 0) == 0) return BackendState::no_table;
  if (status >= 500) return BackendState::error;
  return BackendState::ok;
}

void BackendWatch::record(BackendState state) {
  const double at = now_seconds();
  std::lock_guard<std::mutex> lock(mutex_);
  seen_ = {state, at};
}

void BackendWatch::forget() {
  std::lock_guard<std::mutex> lock(mutex_);
  seen_ = {};
}

BackendSeen BackendWatch::seen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

}  // namespace tavro
