// tavro-control: the window app.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "app/frame_route.hpp"
#include "base/awaited.hpp"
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
  // The window comes first and the program's state (settings, then the env file) right after it
  // appears: reading a tools folder on the Desktop makes macOS ask the user, and the question
  // must come with a window and its reason. The page's calls wait for the state.
  tavro::Awaited<tavro::Api> api;
  std::thread building;
  std::once_flag window_up;
  {
    tavro::WindowConfig config{"Tavro Control",   1240, 820, 980, 640, "#07080b", tavro::ui_path(),
                               tavro::APP_VERSION};
    // Only the page can load the window's own addresses: no token is asked for.
    config.page_requests = [&api](const tavro::ServerRequest& req) {
      return tavro::is_frame_request(req) ? std::optional(tavro::frame_response(api.wait(), req))
                                          : std::nullopt;
    };
    std::unique_ptr<tavro::Window> window;
    config.on_shown = [&api, &building, &window] {
      building = std::thread([&api, &window] {
        auto made = std::make_unique<tavro::Api>();
        made->set_folder_picker([&window] { return window->pick_folder(); });
        made->notices().set_listener([&window](const tavro::Notice& notice) {
          window->notify_when_away(notice.words.title, notice.words.text);
        });
        made->notices().set_refusal_source([&window] { return window->notifications_refused(); });
        api.set(std::move(made));
      });
    };
    window = std::make_unique<tavro::Window>(
        config,
        [&api, &window_up](const std::string& message) {
          std::string reply = tavro::answer_window_message(api.wait(), message);
          std::call_once(window_up, [] { tavro::mark_window_up(); });
          return reply;
        },
        // A window closed while the state is still being built waits for it, so that what it
        // may already have started is stopped. Both run on the main thread.
        [&api, &building] {
          if (building.joinable()) api.wait().shutdown();
        });
    window->run();
    // A loop that ended before it showed the window built nothing, so nothing runs.
    if (!building.joinable()) std::_Exit(0);
    building.join();
    api.wait().notices().set_listener(nullptr);
    api.wait().notices().set_refusal_source(nullptr);
    api.wait().set_folder_picker(nullptr);
  }
  api.wait().shutdown();
  // Bridge calls may still be running on their threads; they must not keep the program alive
  // or meet objects torn down under them, so leave without running destructors.
  std::fflush(stdout);
  std::_Exit(0);
}
