// Desktop notifications through the system's own service: the freedesktop notification service
// on the session bus (Linux), the user notification centre (macOS). One short message, which
// brings the panel forward when clicked. The text is shaped by `notice_body`
// (platform/notifier_text.hpp): its first line, cut short, escaped where the service reads markup.
//
// Threads: show() must be called on the thread that runs the main loop (GTK's on Linux, the main
// thread on macOS), and `on_click` runs there too, so it may touch the window.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace tavro {

class DesktopNotifier {
 public:
  // `app_name` is how the service names the sender. On macOS the notifier asks the system at
  // once (without asking the user) whether it lets this copy notify.
  explicit DesktopNotifier(std::string app_name);
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  // Hands one notification to the service. False when there is no service to take it (no
  // session bus, nothing owning the name) or the user has refused notifications; nothing else
  // happens then. On macOS the first call asks the user's permission and the notification
  // follows the answer, so it returns true for a request that is still being decided.
  bool show(const std::string& title, const std::string& text, std::function<void()> on_click);

  // Why the system refuses this program's notifications, in the system's own words; nothing
  // while it takes them or has not said. Learned from its answer to a notification (the
  // freedesktop service's error, the notification centre's authorization error) and on macOS
  // also from the settings the user gave the app; a notification taken later clears it.
  // Callable from any thread.
  std::optional<std::string> refusal() const;

 private:
  void set_refusal(std::optional<std::string> reason);

  std::string app_name_;
  mutable std::mutex refusal_mutex_;  // guards refusal_ only; the system answers on its threads
  std::optional<std::string> refusal_;
  bool ready_ = false;
  // Whether the service reads bodies as markup (freedesktop's "body-markup"); asked once, when it
  // first answers. macOS reads none.
  std::optional<bool> body_markup_;
};

}  // namespace tavro
