// The native window: one web view showing the page, served under the window's own address
// scheme from the page's folder, and the script bridge through which the page calls the
// program. The page posts a JSON text {"name": …, "args": […]} to the message handler "tavro"
// and receives the result object as a JSON text (a text, because the web view would reorder an
// object's members on the way). Each call runs on a thread of its own; its reply is delivered
// on the main thread, so the event loop never waits on an operation. What every toolkit's
// window does alike is window_dispatcher.hpp; window_gtk.cpp and window_cocoa.mm hold only
// their toolkit's part.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/http_server.hpp"

namespace tavro {

// Answers the requests of the page's own addresses that are more than the page's files (a GET
// whose target is the path and query); nothing for an address it does not know. Called on
// worker threads, many at once.
using PageRequestHandler = std::function<std::optional<ServerResponse>(const ServerRequest&)>;

struct WindowConfig {
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::string background;            // "#rrggbb", shown before the page paints
  std::string page_path;             // an absolute path of the page file
  std::string version;               // X.Y.Z, shown where the system shows an application's version
  PageRequestHandler page_requests;  // may be empty: the page's files alone
  // Runs once on the main thread when the window is on screen and its event loop runs: the
  // moment for work that may make the system ask the user something, which then has a window
  // to belong to. May be empty.
  std::function<void()> on_shown;
};

// The reply when the handler itself fails, so that the page's call still settles.
inline constexpr const char* BRIDGE_FAILURE_REPLY =
    R"({"ok":false,"error":"RuntimeError: bridge failure"})";

// Turns one posted message into the reply text. Called on worker threads, many at once; whatever
// it throws is answered with BRIDGE_FAILURE_REPLY.
using MessageHandler = std::function<std::string(const std::string& message)>;

class Window {
 public:
  // False when there is no display to open a window on.
  static bool display_available();

  Window(const WindowConfig& config, MessageHandler on_message, std::function<void()> on_close);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Shows the window and runs the event loop until the window has closed. Every way of ending
  // (the window's close button, quitting from the menu or the system, SIGINT, SIGTERM) closes
  // the window the ordinary way: the closing handler runs once, then this returns. A SIGINT or
  // SIGTERM that arrives while that shutdown is still running ends the process at once
  // (_Exit(128 + the signal's number)), for a shutdown that hangs.
  void run();

  // The native folder chooser, shown on the main thread while the calling (worker) thread
  // waits for the user: the chosen folder, or nothing when cancelled or when the window is
  // gone. Must not be called on the main thread.
  std::optional<std::string> pick_folder();

  // A desktop notification, shown only while the window is not the one in front (the user is
  // elsewhere); a click on it brings the window forward. Callable from any thread.
  void notify_when_away(const std::string& title, const std::string& text);

  // Why the system refuses the window's notifications, in its words (DesktopNotifier::refusal);
  // nothing while it takes them or has not said. Callable from any thread.
  std::optional<std::string> notifications_refused() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavro
