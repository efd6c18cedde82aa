/*
 * Builds the user-facing sentences for a refused folder read or refused notifications, choosing
 * macOS wording or generic wording from the HostSystem passed in.
 */
#include "platform/system_words.hpp"

namespace tavro {

std::string read_refused_words(const std::string& folder, HostSystem system) {
  if (system == HostSystem::macos) {
    return "macOS did not allow Tavro Control to read " + folder +
           ". Allow it in System Settings \u2192 Privacy & Security \u2192 Files and Folders, "
           "then press Re-check.";
  }
  return "The system did not allow Tavro Control to read " + folder +
         ". Give your user read access to it, then press Re-check.";
}

std::string notifications_refused_words(const std::string& reason, HostSystem system) {
  // Any system other than macos gets the notification-service wording.
  const char* who = system == HostSystem::macos ? "macOS" : "The desktop's notification service";
  return std::string(who) + " refused notifications for this copy of Tavro Control: " + reason;
}

}  // namespace tavro
