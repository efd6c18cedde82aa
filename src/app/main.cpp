// tavro-control: the window app.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "app/frame_route.hpp"
#include "base/json_value.hpp"
#include "bridge/operations.hpp"
#include "core/api.hpp"
#include "core/version.hpp"
#include "platform/resources.hpp"
#include "platform/startup.hpp"
#include "platform/window.hpp"
#include "update/launch_marks.hpp"

int main() {
  // A pending update keeps the previous version until this one shows that it started: first
  // that it runs, then that its window answers (the page's first call).
  tavro::mark_launch();
  tavro::prepare_process_environment();
  if (!tavro::Window::display_available()) {
    std::cerr << "tavro-control: no display to open the window on (try tavro-serve)\n";
    return 1;
  }
  tavro::Api api;
  std::once_flag window_up;
  {
    tavro::WindowConfig config{"Tavro Control",   1240, 820, 980, 640, "#07080b", tavro::ui_path(),
                               tavro::APP_VERSION};
    // Only the page can load the window's own addresses: no token is asked for.
    config.page_requests = [&api](const tavro::ServerRequest& req) {
      return tavro::is_frame_request(req) ? std::optional(tavro::frame_response(api, req))
                                          : std::nullopt;
    };
    tavro::Window window(
        config,
        [&api, &window_up](const std::string& message) {
          std::string reply = tavro::answer_window_message(api, message);
          std::call_once(window_up, [] { tavro::mark_window_up(); });
          return reply;
        },
        [&api] { api.shutdown(); });
    api.set_folder_picker([&window] { return window.pick_folder(); });
    api.notices().set_listener([&window](const tavro::Notice& notice) {
      window.notify_when_away(notice.words.title, notice.words.text);
    });
    window.run();
    api.notices().set_listener(nullptr);
    api.set_folder_picker(nullptr);
  }
  api.shutdown();
  // Bridge calls may still be running on their threads; they must not keep the program alive
  // or meet objects torn down under them, so leave without running destructors.
  std::fflush(stdout);
  std::_Exit(0);
}
