// The updater's pure parts: version keys, manifest paths, where a bundle is, and what may
// come out of an archive.
#include "update/updater.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/errors.hpp"
#include "platform/app_bundle.hpp"
#include "support/temp_dir.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

TEST(Semver, KeysAndOrder) {
  const struct {
    const char* text;
    VersionKey key;
  } keys[] = {
      {"1.0.1", {1, 0, 1}},
      {"v1.2", {1, 2, 0}},
      {"1.0.1-beta2", {1, 0, 1}},
      {"", {0, 0, 0}},
      {"2", {2, 0, 0}},
      {"release 10.20.30.40", {10, 20, 30}},
      {"007.0.1", {7, 0, 1}},
      {"1..2", {1, 2, 0}},
      {"99999999999999999999999.1", {UINT64_MAX, 1, 0}},
  };
  for (const auto& c : keys) EXPECT_EQ(semver(c.text), c.key) << c.text;

  // Newer than the running 1.0.1, or not.
  const struct {
    const char* remote;
    bool newer;
  } against_current[] = {
      {"1.0.2", true},  {"1.1", true},      {"v2", true},     {"1.10.0", true},
      {"1.0.1", false}, {"1.0.1.9", false}, {"1.0.0", false}, {"0.9.99", false},
  };
  for (const auto& c : against_current) {
    EXPECT_EQ(semver(c.remote) > semver("1.0.1"), c.newer) << c.remote;
  }
  EXPECT_GT(semver("1.10.0"), semver("1.9.9"));
}

TEST(ManifestVersion, TextNumberOrNothing) {
  EXPECT_EQ(manifest_version(Json{{"version", "1.2.3"}}), "1.2.3");
  EXPECT_EQ(manifest_version(Json{{"version", 2}}), "2");
  EXPECT_EQ(manifest_version(Json{{"version", 1.5}}), "1.5");
  EXPECT_EQ(manifest_version(Json{{"version", nullptr}}), "");
  EXPECT_EQ(manifest_version(Json{{"notes", "x"}}), "");
}

TEST(ReleasePath, StaysInTheBucket) {
  for (const char* fine : {"releases/Tavro Control 1.2.0.zip", "a.zip", "x/..y/z.zip"}) {
    EXPECT_NO_THROW(check_release_path(fine)) << fine;
  }
  const struct {
    const char* path;
    const char* says;
  } refused[] = {
      {"../tavro-ad-screenshots/x.zip", "leaves the releases bucket"},
      {"releases/../../x.zip", "leaves the releases bucket"},
      {"releases/./x.zip", "leaves the releases bucket"},
      {"/etc/passwd", "is an absolute path"},
      {"https://elsewhere.example/x.zip", "not an address"},
  };
  for (const auto& c : refused) {
    try {
      check_release_path(c.path);
      ADD_FAILURE() << c.path << " was accepted";
    } catch (const Failure& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
    }
  }
}

TEST(AppBundle, OnlyAPackagedLayoutCounts) {
  TempDir dir;
  const std::string app = dir / "Tavro Control.app";
  write_text(app + "/Contents/Info.plist", "<plist/>");
  write_text(app + "/Contents/MacOS/Tavro Control", "");
  const AppBundle packaged = app_bundle_of(app + "/Contents/MacOS/Tavro Control");
  EXPECT_TRUE(packaged.packaged);
  EXPECT_EQ(packaged.path, app);

  // Shaped like a bundle but not named like one: packaged, yet no bundle to replace.
  write_text(dir / "Plain/Contents/Info.plist", "<plist/>");
  const AppBundle unnamed = app_bundle_of(dir / "Plain/Contents/MacOS/x");
  EXPECT_TRUE(unnamed.packaged);
  EXPECT_FALSE(unnamed.path);

  // A build tree, and a bundle without its Info.plist.
  for (const std::string& exe :
       {dir / "build/debug/tavro-serve", dir / "Bare.app/Contents/MacOS/x", std::string()}) {
    const AppBundle dev = app_bundle_of(exe);
    EXPECT_FALSE(dev.packaged) << exe;
    EXPECT_FALSE(dev.path) << exe;
  }
}

TEST(FindAppBundle, ParentsBeforeChildrenAndNeverInsideAMatch) {
  TempDir dir;
  write_text(dir / "release.zip", "");
  fs::create_directories(dir / "Folder/Inner.app/Contents/Nested.app");
  EXPECT_EQ(find_app_bundle(dir.path()), dir / "Folder/Inner.app");

  fs::create_directories(dir / "Top.app");  // a match at the top wins over the deeper one
  EXPECT_EQ(find_app_bundle(dir.path()), dir / "Top.app");

  TempDir none;
  fs::create_directories(none / "Tavro Control 1.2.0/Contents/MacOS");
  write_text(none / "file.app", "a file, not a folder");
  fs::create_directory_symlink(dir / "Top.app", none / "Link.app");  // not followed
  EXPECT_FALSE(find_app_bundle(none.path()));
}

TEST(LinksInside, FollowsEveryLinkToItsEnd) {
  TempDir dir;
  const std::string app = dir / "A.app";
  fs::create_directories(app + "/Contents/Frameworks/F.framework/Versions/A");
  fs::create_directory_symlink("A", app + "/Contents/Frameworks/F.framework/Versions/Current");
  fs::create_symlink("missing-but-inside", app + "/Contents/dangling");
  EXPECT_NO_THROW(check_links_inside(dir.path()));

  const struct {
    const char* name;
    std::string target;
  } outside[] = {
      {"abs", "/etc"},
      {"up", "../../../.."},
      {"dangling-out", "/nonexistent/place"},
  };
  for (const auto& c : outside) {
    const std::string link = app + "/Contents/" + c.name;
    fs::create_symlink(c.target, link);
    try {
      check_links_inside(dir.path());
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const Failure& e) {
      EXPECT_NE(std::string(e.what()).find("points outside it (A.app/Contents/" +
                                           std::string(c.name) + " \u2192 " + c.target + ")"),
                std::string::npos)
          << e.what();
    }
    fs::remove(link);
  }

  // A chain: each link alone stays inside (the first names the folder itself), together they
  // leave it, although the second looks harmless when read as text.
  fs::create_directory_symlink("../../..", app + "/Contents/Frameworks/root");
  EXPECT_NO_THROW(check_links_inside(dir.path()));
  fs::create_symlink("Frameworks/root/..", app + "/Contents/escape");
  EXPECT_THROW(check_links_inside(dir.path()), Failure);
}

}  // namespace
}  // namespace tavro
