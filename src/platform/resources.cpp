/*
 * Finds the page folder and the resource root by probing for ui/index.html under folders beside
 * the executable, falling back to the source tree; resources() works this out once, on first use,
 * and ui_path and resource_path build on it.
 */
#include "platform/resources.hpp"

#include <filesystem>
#include <system_error>

#include "platform/system.hpp"

namespace fs = std::filesystem;

namespace tavro {

ResourceLayout locate_resources(const std::string& exe_path, const std::string& source_dir) {
  const fs::path bin = fs::path(exe_path).parent_path();
  const fs::path candidates[] = {
      bin.parent_path() / "Resources",         // bundle: Contents/MacOS → Resources
      bin.parent_path() / TAVRO_DATA_DIR_REL,  // installed: bin → share/tavro-control
  };
  for (const auto& root : candidates) {
    std::error_code ec;
    // The error_code form makes a missing or unreadable candidate count as absent instead of
    // throwing.
    if (fs::is_regular_file(root / "ui" / "index.html", ec)) {
      return {(root / "ui").string(), root.string()};
    }
  }
  const fs::path src = fs::path(source_dir) / "src";
  // With source_dir /x the page folder is /x/src/ui and the root is /x.
  return {(src / "ui").string(), src.parent_path().string()};
}

const ResourceLayout& resources() {
  static const ResourceLayout layout = locate_resources(running_executable(), TAVRO_SOURCE_DIR);
  return layout;
}

std::string ui_path() {
  return resources().ui_dir + "/index.html";
}

std::string resource_path(const std::string& rel) {
  return resources().resource_root + "/" + rel;
}

}  // namespace tavro
