/*
 * Recognizes the packaged app from the path of its executable, and says whether its bundle can be
 * swapped where it lies. app_bundle_of climbs from the executable through MacOS and Contents to
 * the bundle folder, running_app_bundle applies it to this program, and bundle_placement_problem
 * judges the bundle path found that way.
 */
#include "platform/app_bundle.hpp"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "platform/system.hpp"

namespace fs = std::filesystem;

namespace tavro {

AppBundle app_bundle_of(const std::string& exe_path) {
  AppBundle found;
  if (exe_path.empty()) return found;
  const fs::path macos = fs::path(exe_path).parent_path();
  const fs::path contents = macos.parent_path();
  std::error_code ec;
  // For /Apps/X.app/Contents/MacOS/x, macos is /Apps/X.app/Contents/MacOS, contents is
  // /Apps/X.app/Contents and the bundle is /Apps/X.app; a filesystem error reads as absent, since
  // ec only swallows it.
  found.packaged = macos.filename() == "MacOS" && contents.filename() == "Contents" &&
                   fs::is_regular_file(contents / "Info.plist", ec);
  if (!found.packaged) return found;
  const fs::path bundle = contents.parent_path();
  const std::string name = bundle.filename().string();
  if (name.ends_with(".app") && fs::is_directory(bundle, ec)) found.path = bundle.string();
  return found;
}

AppBundle running_app_bundle() {
  return app_bundle_of(running_executable());
}

std::optional<std::string> bundle_placement_problem(const std::string& path) {
  if (path.find("/AppTranslocation/") != std::string::npos) {
    return "it runs from a temporary read-only copy that macOS made of the download";
  }
  const std::string folder = fs::path(path).parent_path().string();
  // The swap moves the bundle aside within its folder and copies the new one in beside it.
  if (::access(folder.c_str(), W_OK) != 0 || ::access(path.c_str(), W_OK) != 0) {
    return "it runs from " + folder + ", which you cannot write to";
  }
  return std::nullopt;
}

}  // namespace tavro
