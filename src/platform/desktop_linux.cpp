#include <cstdlib>

#include "platform/desktop.hpp"
#include "platform/process.hpp"

namespace tavro {

std::vector<std::string> open_url_command(const std::string& url) {
  return {"xdg-open", url};
}

std::vector<std::string> open_path_command(const std::string& path) {
  return {"xdg-open", path};
}

std::vector<std::string> copy_text_command() {
  // Under Wayland only wl-copy reaches the clipboard; elsewhere xclip speaks to the X server.
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland != nullptr && *wayland != '\0' && find_program("wl-copy")) return {"wl-copy"};
  return {"xclip", "-selection", "clipboard"};
}

}  // namespace tavro
