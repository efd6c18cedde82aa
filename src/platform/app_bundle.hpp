// Whether this program runs as the packaged application (an executable inside a .app bundle),
// and from which bundle. Only the packaged app replaces itself on update.
#pragma once

#include <optional>
#include <string>

namespace tavro {

struct AppBundle {
  // Runs from Name.app/Contents/MacOS/ of a bundle that carries its Contents/Info.plist, as the
  // packaged app does; a build tree or an installed copy never looks like that.
  bool packaged = false;
  // The bundle three levels above the executable, when it is packaged, its name ends in ".app"
  // and it is an existing folder.
  std::optional<std::string> path;
};

// What the executable at `exe_path` (an absolute path) tells.
AppBundle app_bundle_of(const std::string& exe_path);

// The same for the running program.
AppBundle running_app_bundle();

}  // namespace tavro
