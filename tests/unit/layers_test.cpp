// The architecture as the includes show it: every folder of src/ is a layer, and a file may
// include only its own folder and the layers its row names. The rows are the layers' LINKS in
// CMakeLists.txt, which CMake writes to the layer graph of the build tree: a new arrow is made
// there, once, for the build and for this test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace tavro {
namespace {

namespace fs = std::filesystem;

using LayerRows = std::map<std::string, std::set<std::string>>;

// folder → the folders it may include besides itself, from lines "name: layer layer …".
LayerRows read_layer_graph(const std::string& path) {
  LayerRows rows;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream layers(line.substr(colon + 1));
    auto& row = rows[line.substr(0, colon)];
    for (std::string layer; layers >> layer;) row.insert(layer);
  }
  return rows;
}

struct Include {
  std::string file;
  int line;
  std::string target;
};

std::vector<Include> quoted_includes(const fs::path& file) {
  static const std::regex include_re(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<Include> out;
  std::ifstream in(file);
  std::string text;
  for (int n = 1; std::getline(in, text); ++n) {
    std::smatch m;
    if (std::regex_search(text, m, include_re)) out.push_back({file.string(), n, m[1]});
  }
  return out;
}

bool is_source(const fs::path& p) {
  const auto ext = p.extension().string();
  return ext == ".cpp" || ext == ".hpp" || ext == ".mm" || ext == ".h" || ext == ".in";
}

TEST(Layers, EveryIncludeFollowsAnAllowedArrow) {
  const LayerRows allowed = read_layer_graph(TAVRO_LAYER_GRAPH);
  ASSERT_FALSE(allowed.empty()) << "no layers read from " << TAVRO_LAYER_GRAPH;
  const fs::path src = TAVRO_SRC_DIR;
  size_t checked = 0;
  for (const auto& folder : fs::directory_iterator(src)) {
    if (!folder.is_directory()) continue;
    const std::string layer = folder.path().filename().string();
    const auto row = allowed.find(layer);
    ASSERT_NE(row, allowed.end()) << "src/" << layer << " is declared by no tavro_layer() call";
    for (const auto& entry : fs::recursive_directory_iterator(folder.path())) {
      if (!entry.is_regular_file() || !is_source(entry.path())) continue;
      for (const auto& inc : quoted_includes(entry.path())) {
        ++checked;
        const auto slash = inc.target.find('/');
        ASSERT_NE(slash, std::string::npos) << inc.file << ":" << inc.line << " includes \""
                                            << inc.target << "\" without its folder";
        const std::string to = inc.target.substr(0, slash);
        EXPECT_TRUE(to == layer || row->second.count(to) == 1)
            << inc.file << ":" << inc.line << ": " << layer << " → " << to
            << " is not an allowed arrow";
      }
    }
  }
  EXPECT_GT(checked, 100U) << "the sources were not found under " << src;
}

TEST(Layers, OperatingSystemChoicesLiveInPlatformOnly) {
  const fs::path src = TAVRO_SRC_DIR;
  static const std::regex os_macro(R"(__APPLE__|__linux__|TARGET_OS_)");
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file() || !is_source(entry.path())) continue;
    if (fs::relative(entry.path(), src).begin()->string() == "platform") continue;
    std::ifstream in(entry.path());
    std::string text;
    for (int n = 1; std::getline(in, text); ++n) {
      EXPECT_FALSE(std::regex_search(text, os_macro)) << entry.path().string() << ":" << n;
    }
  }
}

}  // namespace
}  // namespace tavro
