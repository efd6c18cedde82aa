// What every system's notifier shares: the refusal it last learned.
#include "platform/notifier.hpp"

namespace tavro {

std::optional<std::string> DesktopNotifier::refusal() const {
  std::lock_guard<std::mutex> lock(refusal_mutex_);
  return refusal_;
}

void DesktopNotifier::set_refusal(std::optional<std::string> reason) {
  std::lock_guard<std::mutex> lock(refusal_mutex_);
  refusal_ = std::move(reason);
}

}  // namespace tavro
