// A test aid: a small freedesktop notification service (org.freedesktop.Notifications) on the
// session bus, for a private bus made by dbus-run-session. It prints one line per event on
// stdout: "ready" once it owns the name, then each notification it is handed as a JSON object
// {"id", "app", "summary", "body", "actions"}. With --click it then invokes the notification's
// "default" action, as a user's click on it does, and closes it. With --markup it advertises
// "body-markup", as most daemons do (dunst, GNOME Shell, KDE Plasma): bodies are read as markup.
// With --refuse-first TEXT it answers the first notification with an error of that text instead,
// as a service does that will not show this program's notifications until the user allows them,
// and prints "refused"; later ones it takes.
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/json_value.hpp"

namespace {

constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

bool g_click = false;
bool g_markup = false;
const char* g_refusal = nullptr;
GMainLoop* g_loop = nullptr;
guint32 g_next_id = 0;

void emit(GDBusConnection* bus, const char* name, GVariant* args) {
  g_dbus_connection_emit_signal(bus, nullptr, kPath, kInterface, name, args, nullptr);
}

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void on_notify(GDBusConnection* bus, GVariant* params, GDBusMethodInvocation* call) {
  if (g_refusal != nullptr) {
    print_line("refused");
    const char* refusal = g_refusal;
    g_refusal = nullptr;
    g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.AccessDenied",
                                               refusal);
    return;
  }
  const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
  guint32 replaces = 0;
  GVariantIter* actions = nullptr;
  GVariant* hints = nullptr;
  gint32 timeout = 0;
  g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions,
                &hints, &timeout);
  tavro::Json listed = tavro::Json::array();
  const char* action = nullptr;
  while (g_variant_iter_next(actions, "&s", &action)) listed.push_back(action);
  g_variant_iter_free(actions);
  g_variant_unref(hints);
  const guint32 id = ++g_next_id;
  print_line(tavro::json_text(tavro::Json{
      {"id", id}, {"app", app}, {"summary", summary}, {"body", body}, {"actions", listed}}));
  g_dbus_method_invocation_return_value(call, g_variant_new("(u)", id));
  if (g_click) {
    emit(bus, "ActionInvoked", g_variant_new("(us)", id, "default"));
    emit(bus, "NotificationClosed", g_variant_new("(uu)", id, 2U));
  }
}

void on_call(GDBusConnection* bus, const char* /*sender*/, const char* /*path*/,
             const char* /*interface*/, const char* method, GVariant* params,
             GDBusMethodInvocation* call, gpointer /*data*/) {
  if (std::strcmp(method, "Notify") == 0) {
    on_notify(bus, params, call);
  } else if (std::strcmp(method, "GetCapabilities") == 0) {
    const char* caps[] = {"actions", "body", g_markup ? "body-markup" : nullptr, nullptr};
    g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
  } else if (std::strcmp(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(
        call, g_variant_new("(ssss)", "tavro-test", "tavro", "1", "1.2"));
  } else {  // CloseNotification
    guint32 id = 0;
    g_variant_get(params, "(u)", &id);
    emit(bus, "NotificationClosed", g_variant_new("(uu)", id, 3U));
    g_dbus_method_invocation_return_value(call, nullptr);
  }
}

void on_bus(GDBusConnection* bus, const char* /*name*/, gpointer data) {
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  auto* node = static_cast<GDBusNodeInfo*>(data);
  g_dbus_connection_register_object(bus, kPath, node->interfaces[0], &vtable, nullptr, nullptr,
                                    nullptr);
}

void on_name(GDBusConnection* /*bus*/, const char* /*name*/, gpointer /*data*/) {
  print_line("ready");
}

void on_name_lost(GDBusConnection* /*bus*/, const char* name, gpointer /*data*/) {
  std::fprintf(stderr, "notification_service: could not own %s\n", name);
  g_main_loop_quit(g_loop);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    g_click = g_click || std::strcmp(argv[i], "--click") == 0;
    g_markup = g_markup || std::strcmp(argv[i], "--markup") == 0;
    if (std::strcmp(argv[i], "--refuse-first") == 0 && i + 1 < argc) g_refusal = argv[++i];
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  g_loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name(G_BUS_TYPE_SESSION, kInterface, G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                 on_name_lost, node, nullptr);
  // Runs until the bus goes away (dbus-run-session ends) or the test ends it.
  g_main_loop_run(g_loop);
  return 1;
}
