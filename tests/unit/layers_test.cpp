// The architecture as the includes show it: every folder of src/ is a layer, and a file may
// include only its own folder and the folders its row allows. A new arrow is a decision, made
// here and in CMakeLists.txt together.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

namespace tavro {
namespace {

namespace fs = std::filesystem;

// folder → the folders it may include, besides itself.
const std::map<std::string, std::set<std::string>> kAllowed = {
    {"base", {}},
    {"platform", {"base"}},
    {"settings", {"base"}},
    {"health", {"platform", "base"}},
    {"supervision", {"health", "platform", "base"}},
    {"backend", {"platform", "base"}},
    {"runs", {"supervision", "platform", "base"}},
    {"signing", {"supervision", "health", "platform", "base"}},
    {"proxy", {"platform", "base"}},
    {"update", {"backend", "platform", "base"}},
    {"setup", {"settings", "supervision", "health", "platform", "base"}},
    {"bridge",
     {"settings", "supervision", "health", "backend", "runs", "signing", "setup", "proxy",
      "update", "platform",
      "base"}},
    {"app", {"bridge", "platform", "base"}},
    {"ui", {}},
};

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
  const fs::path src = TAVRO_SRC_DIR;
  size_t checked = 0;
  for (const auto& folder : fs::directory_iterator(src)) {
    if (!folder.is_directory()) continue;
    const std::string layer = folder.path().filename().string();
    const auto row = kAllowed.find(layer);
    ASSERT_NE(row, kAllowed.end()) << "src/" << layer << " has no row in the table of layers";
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
