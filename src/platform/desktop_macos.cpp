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

std::vector<std::string> reveal_path_command(const std::string& path) {
  return {"open", "-R", path};
}

std::vector<std::string> extract_zip_command(const std::string& archive,
                                             const std::string& folder) {
  return {"ditto", "-x", "-k", archive, folder};
}

}  // namespace tavro
