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

std::vector<std::string> extract_zip_command(const std::string& archive,
                                             const std::string& folder) {
  // -o: a release never asks before overwriting; -q keeps the file list out of the output.
  return {"unzip", "-q", "-o", archive, "-d", folder};
}

}  // namespace tavro
