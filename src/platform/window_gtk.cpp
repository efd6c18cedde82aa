// The window on GTK 3 and WebKitGTK 4.1.
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "platform/notifier.hpp"
#include "platform/stop_signals.hpp"
#include "platform/window.hpp"

namespace tavro {

namespace {

// One call in flight: what the worker computed and where the answer goes.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCValue* message;  // kept for its JavaScript context
  std::string answer;
};

gboolean deliver_reply(gpointer data) {
  auto* pending = static_cast<PendingReply*>(data);
  JSCContext* context = jsc_value_get_context(pending->message);
  JSCValue* value = jsc_value_new_string(context, pending->answer.c_str());
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->message);
  delete pending;
  return G_SOURCE_REMOVE;
}

}  // namespace

struct Window::Impl {
  WindowConfig config;
  MessageHandler on_message;
  std::function<void()> on_close;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<DesktopNotifier> notifier;  // made on first use, on the main thread

  static gboolean on_script_message(WebKitUserContentManager* /*manager*/, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    char* raw = jsc_value_to_string(value);
    std::string message = raw != nullptr ? raw : "";
    g_free(raw);
    auto* pending = new PendingReply{
        webkit_script_message_reply_ref(reply), static_cast<JSCValue*>(g_object_ref(value)), {}};
    MessageHandler handler = impl->on_message;
    try {
      std::thread([handler, pending, message = std::move(message)] {
        try {
          pending->answer = handler(message);
        } catch (...) {
          // Whatever the handler throws, the page's call must still settle.
          pending->answer = BRIDGE_FAILURE_REPLY;
        }
        g_idle_add(deliver_reply, pending);
      }).detach();
    } catch (...) {
      // No thread to run the call on: it still settles, here on the main thread.
      pending->answer = BRIDGE_FAILURE_REPLY;
      deliver_reply(pending);
    }
    return TRUE;
  }

  // Only the page itself is shown in the window; links go through open_url.
  static gboolean on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer /*self*/) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri != nullptr && g_str_has_prefix(uri, "file://")) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static gboolean on_delete(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    mark_stopping();
    if (impl->on_close) impl->on_close();
    return FALSE;  // closing goes on
  }

  static gboolean on_stop_byte(gint fd, GIOCondition /*condition*/, gpointer self) {
    char byte = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd, &byte, 1);
    auto* impl = static_cast<Impl*>(self);
    if (impl->window != nullptr) gtk_window_close(GTK_WINDOW(impl->window));
    return G_SOURCE_CONTINUE;
  }

  struct NoticeRequest {
    Impl* impl;
    std::string title;
    std::string text;
  };
  static gboolean show_notice(gpointer data);

  void build();
  void close_on_stop_signals();
};

void Window::Impl::build() {
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  g_signal_connect(manager, "script-message-with-reply-received::tavro",
                   G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "tavro", nullptr);
  view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(manager));
  g_object_unref(manager);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // The page's ES modules load from file:// next to it.
  webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);

  GdkRGBA background{};
  if (gdk_rgba_parse(&background, config.background.c_str())) {
    webkit_web_view_set_background_color(view, &background);
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = "window { background-color: " + config.background + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  close_on_stop_signals();

  gchar* uri = g_filename_to_uri(config.page_path.c_str(), nullptr, nullptr);
  webkit_web_view_load_uri(view, uri != nullptr ? uri : "about:blank");
  g_free(uri);
}

// SIGINT and SIGTERM close the window the ordinary way; the byte they leave is read on the main
// loop (the handler is our own rather than GLib's signal source, which also runs on the main loop
// and so would wait for the very shutdown a second signal is meant to cut short).
void Window::Impl::close_on_stop_signals() {
  const int fd = watch_stop_signals();
  if (fd != -1) g_unix_fd_add(fd, G_IO_IN, on_stop_byte, this);
}

bool Window::display_available() {
  return gtk_init_check(nullptr, nullptr) != FALSE;
}

Window::Window(const WindowConfig& config, MessageHandler on_message,
               std::function<void()> on_close)
    : impl_(std::make_unique<Impl>()) {
  impl_->config = config;
  impl_->on_message = std::move(on_message);
  impl_->on_close = std::move(on_close);
  impl_->build();
}

Window::~Window() = default;

namespace {

struct FolderRequest {
  GtkWidget* parent;
  std::promise<std::optional<std::string>> answer;
};

gboolean show_folder_chooser(gpointer data) {
  auto* request = static_cast<FolderRequest*>(data);
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      "Choose the poster folder",
      request->parent != nullptr ? GTK_WINDOW(request->parent) : nullptr,
      GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Choose", "Cancel");
  std::optional<std::string> folder;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
      folder = path;
      g_free(path);
    }
  }
  g_object_unref(chooser);
  request->answer.set_value(folder);
  return G_SOURCE_REMOVE;
}

}  // namespace

std::optional<std::string> Window::pick_folder() {
  if (impl_->window == nullptr) return std::nullopt;
  FolderRequest request{impl_->window, {}};
  auto answer = request.answer.get_future();
  g_idle_add(show_folder_chooser, &request);
  return answer.get();
}

gboolean Window::Impl::show_notice(gpointer data) {
  std::unique_ptr<NoticeRequest> request(static_cast<NoticeRequest*>(data));
  Impl* impl = request->impl;
  if (impl->window == nullptr || gtk_window_is_active(GTK_WINDOW(impl->window))) {
    return G_SOURCE_REMOVE;
  }
  if (!impl->notifier) impl->notifier = std::make_unique<DesktopNotifier>(impl->config.title);
  impl->notifier->show(request->title, request->text, [impl] {
    if (impl->window != nullptr) gtk_window_present(GTK_WINDOW(impl->window));
  });
  return G_SOURCE_REMOVE;
}

void Window::notify_when_away(const std::string& title, const std::string& text) {
  g_idle_add(Impl::show_notice, new Impl::NoticeRequest{impl_.get(), title, text});
}

void Window::run() {
  gtk_widget_show_all(impl_->window);
  gtk_main();
  impl_->window = nullptr;
}

}  // namespace tavro
