// tavro-control: the window app.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/json_value.hpp"
#include "core/api.hpp"
#include "bridge/operations.hpp"
#include "core/version.hpp"
#include "platform/resources.hpp"
#include "platform/startup.hpp"
#include "platform/window.hpp"

int main() {
  tavro::prepare_process_environment();
  if (!tavro::Window::display_available()) {
    std::cerr << "tavro-control: no display to open the window on (try tavro-serve)\n";
    return 1;
  }
  tavro::Api api;
  {
    const tavro::WindowConfig config{
        "Tavro Control", 1240, 820, 980, 640, "#07080b", tavro::ui_path(), tavro::APP_VERSION};
    tavro::Window window(
        config,
        [&api](const std::string& message) { return tavro::answer_window_message(api, message); },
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
