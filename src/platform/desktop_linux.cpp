#include <cstdlib>
#include <filesystem>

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

std::vector<std::string> reveal_path_command(const std::string& path) {
  // File managers agree on opening a folder, not on selecting an item in it: open the folder
  // that holds the item.
  std::filesystem::path item = std::filesystem::absolute(path).lexically_normal();
  if (!item.has_filename()) item = item.parent_path();  // "/a/b/" names the folder b
  return {"xdg-open", item.parent_path().string()};
}

std::vector<std::string> extract_zip_command(const std::string& archive,
                                             const std::string& folder) {
  // -o: a release never asks before overwriting; -q keeps the file list out of the output.
  return {"unzip", "-q", "-o", archive, "-d", folder};
}

}  // namespace tavro
