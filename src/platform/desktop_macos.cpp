/*
 * The macOS forms of the desktop commands: open for addresses and paths, pbcopy for the clipboard.
 */
#include "platform/desktop.hpp"

namespace tavro {

std::vector<std::string> open_url_command(const std::string& url) {
  return {"open", url};
}

std::vector<std::string> open_path_command(const std::string& path) {
  return {"open", path};
}

std::vector<std::string> copy_text_command() {
  return {"pbcopy"};
}

}  // namespace tavro
