// The window's core, the same whichever toolkit shows it: what becomes of a bridge message the
// page posts and of a request for an address of the page's own scheme. The toolkit's file keeps
// only its primitives: receiving the two, handing an answer back to its web view, running a task
// on its main thread, and showing a page that could not be loaded.
//
// Contract:
// - Each bridge message and each request runs on a thread of its own (a request may wait: the
//   newest picture of the phone's screen is waited for), and settles exactly once, on the main
//   thread through `run_on_main`. A message handler that throws answers BRIDGE_FAILURE_REPLY; a
//   request handler that throws answers 500. When no thread can be started, the call settles at
//   once on the calling (main) thread with the same answers.
// - The page lives at PAGE_ORIGIN + "/" + the page file's name. An address of that origin is
//   answered first by the window's request handler, when it has one and knows the address, else
//   from the page's folder (page_files.hpp); any other address is not found.
// - The page's own file, when it cannot be read, is no document but a failure in words, which
//   the window shows instead of a blank view.
// - The view may show the page's origin only; every other address is for open_url.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_server.hpp"
#include "platform/window.hpp"

namespace tavro {

// The scheme the window serves the page under, and the page's origin on it. Not file:// (where
// each file is an origin of its own, and nothing but files can be served).
inline constexpr const char* PAGE_SCHEME = "tavro-app";
inline constexpr const char* PAGE_ORIGIN = "tavro-app://page";

// The answer to a request of the page's scheme: the response, or why the page itself failed.
struct PageAnswer {
  ServerResponse response;
  std::optional<std::string> failure;
};

class WindowDispatcher {
 public:
  using Task = std::function<void()>;
  using RunOnMain = std::function<void(Task)>;

  WindowDispatcher(const WindowConfig& config, MessageHandler on_message, RunOnMain run_on_main);

  // The bridge: `reply` gets the handler's answer (or BRIDGE_FAILURE_REPLY) on the main thread.
  void message(std::string text, std::function<void(const std::string&)> reply) const;

  // A request for `address` (the whole address, as the web view asked for it): `respond` gets
  // the answer on the main thread.
  void request(std::string address, std::function<void(PageAnswer)> respond) const;

  // The same answer, computed on the calling thread.
  PageAnswer answer(const std::string& address) const;

  // The address the window loads first.
  std::string page_address() const;

  // Whether the view may navigate to `address`.
  static bool may_show(std::string_view address);

 private:
  std::string folder_;
  std::string page_name_;
  MessageHandler on_message_;
  PageRequestHandler on_request_;
  RunOnMain run_on_main_;
};

}  // namespace tavro
