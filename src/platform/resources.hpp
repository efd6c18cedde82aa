// Where the files shipped beside the program are: the page and the resources folder.
//
// In a development tree the page is src/ui/index.html and resources/ sits at the top of the
// tree, beside src/. Installed (share/tavro-control) or packaged (a macOS bundle's Resources)
// there is one resource root holding ui/ and resources/.
#pragma once

#include <string>
#include <vector>

namespace tavro {

struct ResourceLayout {
  std::string ui_dir;         // holds index.html
  std::string resource_root;  // `resource_path(rel)` = resource_root + "/" + rel
};

// The layout for a program at `exe_path`: the first packaged root among the candidates next to
// the executable that holds ui/index.html, else the development tree at `source_dir`.
ResourceLayout locate_resources(const std::string& exe_path, const std::string& source_dir);

// The layout of this running program.
const ResourceLayout& resources();
std::string ui_path();
std::string resource_path(const std::string& rel);

}  // namespace tavro
