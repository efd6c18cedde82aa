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

// Why the bundle at `path` cannot be replaced where it is, or nothing when it can. macOS starts
// an app that was opened straight from a downloaded archive from a read-only random copy (App
// Translocation, "/AppTranslocation/" in its path); replacing that copy would change nothing the
// user keeps. A bundle in a folder this user cannot write cannot be moved aside either.
std::optional<std::string> bundle_placement_problem(const std::string& path);

}  // namespace tavro
