// Notifications through libnotify, which speaks the freedesktop protocol on the session bus.
#include <gio/gio.h>
#include <libnotify/notify.h>

#include <cstring>

#include "platform/notifier.hpp"
#include "platform/notifier_text.hpp"

namespace tavro {

namespace {

// Kept with its notification until the service closes it: a click after that does nothing.
struct Click {
  std::function<void()> on_click;
};

void on_default_action(NotifyNotification* /*n*/, char* /*action*/, gpointer data) {
  const auto* click = static_cast<Click*>(data);
  if (click->on_click) click->on_click();
}

void forget_click(gpointer data) {
  delete static_cast<Click*>(data);
}

void on_closed(NotifyNotification* n, gpointer /*data*/) {
  g_object_unref(n);
}

// Whether the service reads bodies as markup, from the capabilities it advertises; nothing
// when it did not answer (libnotify gives no list then, and a service always lists some).
std::optional<bool> service_reads_markup() {
  GList* caps = notify_get_server_caps();
  if (caps == nullptr) return std::nullopt;
  bool markup = false;
  for (GList* cap = caps; cap != nullptr; cap = cap->next) {
    if (std::strcmp(static_cast<const char*>(cap->data), "body-markup") == 0) markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

// The service's own words when it answered a notification with an error; nothing when there
// was no service to answer (nothing owns its name: not a refusal, just no one to show it).
std::optional<std::string> refusal_of(GError* error) {
  if (error == nullptr || !g_dbus_error_is_remote_error(error)) return std::nullopt;
  gchar* name = g_dbus_error_get_remote_error(error);
  const bool no_service =
      name != nullptr && (std::strcmp(name, "org.freedesktop.DBus.Error.ServiceUnknown") == 0 ||
                          std::strcmp(name, "org.freedesktop.DBus.Error.NameHasNoOwner") == 0);
  g_free(name);
  if (no_service) return std::nullopt;
  g_dbus_error_strip_remote_error(error);
  return std::string(error->message);
}

}  // namespace

DesktopNotifier::DesktopNotifier(std::string app_name) : app_name_(std::move(app_name)) {}

DesktopNotifier::~DesktopNotifier() {
  if (ready_) notify_uninit();
}

bool DesktopNotifier::show(const std::string& title, const std::string& text,
                           std::function<void()> on_click) {
  if (!ready_) ready_ = notify_init(app_name_.c_str()) != FALSE;
  if (!ready_) return false;
  // Asked once: the answer holds for as long as the service runs.
  if (!body_markup_) body_markup_ = service_reads_markup();
  const std::string body = notice_body(text, body_markup_.value_or(false));
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  // "default" is the action a click on the notification itself invokes.
  notify_notification_add_action(n, "default", "Show", on_default_action,
                                 new Click{std::move(on_click)}, forget_click);
  GError* error = nullptr;
  if (notify_notification_show(n, &error) == FALSE) {
    if (const auto reason = refusal_of(error)) set_refusal(reason);
    if (error != nullptr) g_error_free(error);
    g_object_unref(n);
    return false;
  }
  set_refusal(std::nullopt);
  // The notification lives until the service says it closed, so a click still reaches it.
  g_signal_connect(n, "closed", G_CALLBACK(on_closed), nullptr);
  return true;
}

}  // namespace tavro
