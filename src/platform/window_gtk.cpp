// The window on GTK 3 and WebKitGTK 4.1: the toolkit's part of the window (window_dispatcher.hpp
// holds the rest). The page is served under the window's own URI scheme, registered on a web
// context of the window's own.
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "platform/notifier.hpp"
#include "platform/stop_signals.hpp"
#include "platform/window.hpp"
#include "platform/window_dispatcher.hpp"

namespace tavro {

namespace {

// Runs `task` on the main loop.
void run_on_main(WindowDispatcher::Task task) {
  g_idle_add(
      [](gpointer data) -> gboolean {
        std::unique_ptr<WindowDispatcher::Task> task(static_cast<WindowDispatcher::Task*>(data));
        (*task)();
        return G_SOURCE_REMOVE;
      },
      new WindowDispatcher::Task(std::move(task)));
}

// The answer to a bridge message, handed back to the page's promise.
void reply_to(WebKitScriptMessageReply* reply, JSCValue* message, const std::string& answer) {
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), answer.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(reply);
  g_object_unref(message);
}

// The answer to a request of the page's scheme, handed to WebKit without copying the body.
void respond_to(WebKitURISchemeRequest* request, PageAnswer answer) {
  if (answer.failure) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, answer.failure->c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_object_unref(request);
    return;
  }
  ServerResponse& response = answer.response;
  auto* body = new std::string(std::move(response.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
      body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* out = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
  webkit_uri_scheme_response_set_status(out, response.status, nullptr);
  const std::string& type = response.content_type;
  webkit_uri_scheme_response_set_content_type(out, type.substr(0, type.find(';')).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type.c_str());
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_replace(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(out, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, out);
  g_object_unref(out);
  g_object_unref(stream);
  g_bytes_unref(bytes);
  g_object_unref(request);
}

}  // namespace

struct Window::Impl {
  WindowConfig config;
  std::unique_ptr<WindowDispatcher> dispatcher;
  std::function<void()> on_close;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Made with the window, on the main thread, so that other threads may ask it for a refusal.
  std::unique_ptr<DesktopNotifier> notifier;

  static gboolean on_script_message(WebKitUserContentManager* /*manager*/, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) {
    char* raw = jsc_value_to_string(value);
    std::string message = raw != nullptr ? raw : "";
    g_free(raw);
    auto* kept_reply = webkit_script_message_reply_ref(reply);
    auto* kept_value = static_cast<JSCValue*>(g_object_ref(value));
    static_cast<Impl*>(self)->dispatcher->message(
        std::move(message), [kept_reply, kept_value](const std::string& answer) {
          reply_to(kept_reply, kept_value, answer);
        });
    return TRUE;
  }

  static void on_page_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* kept = static_cast<WebKitURISchemeRequest*>(g_object_ref(request));
    static_cast<Impl*>(self)->dispatcher->request(
        webkit_uri_scheme_request_get_uri(request),
        [kept](PageAnswer answer) { respond_to(kept, std::move(answer)); });
  }

  // Only the page itself is shown in the window; links go through open_url.
  static gboolean on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer /*self*/) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri != nullptr && WindowDispatcher::may_show(uri)) return FALSE;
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
  WebKitWebView* make_web_view();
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

  view = make_web_view();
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

  webkit_web_view_load_uri(view, dispatcher->page_address().c_str());
}

WebKitWebView* Window::Impl::make_web_view() {
  // A context of the window's own, so that its scheme is registered once, for this view alone.
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, PAGE_SCHEME, on_page_request, this, nullptr);
  // The page's origin is served by us alone: a secure context, whose modules load as from a
  // server.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, PAGE_SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, PAGE_SCHEME);

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  g_signal_connect(manager, "script-message-with-reply-received::tavro",
                   G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "tavro", nullptr);
  auto* made = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", manager, nullptr));
  g_object_unref(manager);
  g_object_unref(context);
  return made;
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
  impl_->dispatcher =
      std::make_unique<WindowDispatcher>(config, std::move(on_message), run_on_main);
  impl_->on_close = std::move(on_close);
  impl_->notifier = std::make_unique<DesktopNotifier>(config.title);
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
  impl->notifier->show(request->title, request->text, [impl] {
    if (impl->window != nullptr) gtk_window_present(GTK_WINDOW(impl->window));
  });
  return G_SOURCE_REMOVE;
}

void Window::notify_when_away(const std::string& title, const std::string& text) {
  g_idle_add(Impl::show_notice, new Impl::NoticeRequest{impl_.get(), title, text});
}

std::optional<std::string> Window::notifications_refused() const {
  return impl_->notifier->refusal();
}

void Window::run() {
  gtk_widget_show_all(impl_->window);
  // Runs from the loop, once it draws the window.
  if (impl_->config.on_shown) run_on_main(impl_->config.on_shown);
  gtk_main();
  impl_->window = nullptr;
}

}  // namespace tavro
