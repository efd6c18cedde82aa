// The updater's pure parts: version keys, manifest paths, what a manifest asks of the Mac, and
// where a bundle is.
#include "update/updater.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "base/errors.hpp"
#include "platform/app_bundle.hpp"
#include "support/temp_dir.hpp"

namespace tavro {

namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// semver reads up to three runs of digits from anywhere in the text, so a v prefix, words and a
// -beta suffix are skipped and a fourth number is dropped; missing numbers are 0, leading zeros
// vanish, empty parts between dots are passed over, and a number too large for 64 bits stays at
// UINT64_MAX.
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
  // Parts compare as numbers, not as text: 10 beats 9.
  EXPECT_GT(semver("1.10.0"), semver("1.9.9"));
}

// What a release names of the Macs it runs on, against the Mac that asks. The first fault found
// is the reason; the minimum macOS is judged before the processor.
TEST(Runnability, WhatTheManifestNamesAgainstThisMac) {
  // A MacHost holds the macOS version, or nullopt with text saying why it could not be read, then
  // the processor, or nullopt with its own text; that text is quoted in parentheses in the
  // reasons.
  const MacHost sonoma_arm{"14.5", "", MacArch::arm64, ""};
  const MacHost monterey_intel{"12.7.6", "", MacArch::x86_64, ""};
  const MacHost unreadable{std::nullopt, "sw_vers: command not found", MacArch::arm64, ""};
  const MacHost unknown_cpu{"14.5", "", std::nullopt, "uname -m says ppc"};
  const Json arm = Json::array({"arm64"});
  const Json intel = Json::array({"x86_64"});
  const Json both = Json::array({"x86_64", "arm64"});
  const std::string release = "Tavro Control 1.2.0";
  // A minimum given as a number is used as written, one with no digits names none, and 12.10 meets
  // 12.7.10 because 10 beats 7. An Intel-only release on Apple silicon stays runnable yet carries
  // a reason, so a reason alone is no refusal; architecture names not known are ignored.
  const struct {
    const char* what;
    Json min;    // null: absent
    Json archs;  // null: absent
    MacHost host;
    bool runnable;
    std::string reason;
  } cases[] = {
      {"names neither", nullptr, nullptr, unreadable, true, ""},
      {"minimum met exactly", "14.5", arm, sonoma_arm, true, ""},
      {"minimum met, 10 after 9", "12.7.10", nullptr, MacHost{"12.10", "", {}, "x"}, true, ""},
      {"minimum above", "14.0", nullptr, monterey_intel, false,
       release + " needs macOS 14.0 or later; this Mac runs 12.7.6"},
      {"a version that cannot be read", "11.0", nullptr, unreadable, false,
       release + " needs macOS 11.0 or later; this Mac's macOS version could not be read (sw_vers: "
                 "command not found)"},
      {"a minimum without digits names nothing", " ", nullptr, unreadable, true, ""},
      {"a minimum as a number", 13, nullptr, monterey_intel, false,
       release + " needs macOS 13 or later; this Mac runs 12.7.6"},
      {"Apple silicon only on Intel", nullptr, arm, monterey_intel, false,
       release + " is built for Apple silicon only"},
      {"Intel only on Apple silicon: Rosetta", nullptr, intel, sonoma_arm, true,
       release +
           " is built for Intel Macs only; this Mac runs it with Rosetta 2, which macOS offers "
           "to install when it is missing"},
      {"universal", nullptr, both, monterey_intel, true, ""},
      {"universal, processor unknown", nullptr, both, unknown_cpu, true, ""},
      {"one processor, unknown here", nullptr, intel, unknown_cpu, false,
       release + " is built for Intel Macs only; this Mac's processor could not be told (uname -m "
                 "says ppc)"},
      {"only names it does not know", nullptr, Json::array({"ppc", 64}), monterey_intel, true, ""},
      {"the minimum first", "15.0", arm, monterey_intel, false,
       release + " needs macOS 15.0 or later; this Mac runs 12.7.6"},
  };
  // Each manifest carries only its version plus the keys the case names, so an absent key is what
  // a null tests.
  for (const auto& c : cases) {
    Json manifest = {{"version", "1.2.0"}};
    if (!c.min.is_null()) manifest["minimum_system_version"] = c.min;
    if (!c.archs.is_null()) manifest["architectures"] = c.archs;
    const Runnability fits = release_runnability(manifest, c.host);
    EXPECT_EQ(fits.runnable, c.runnable) << c.what;
    EXPECT_EQ(fits.reason, c.reason) << c.what;
  }
}

// Text comes back as is, integers and floats in their printed form, and null or a missing key as
// the empty string.
TEST(ManifestVersion, TextNumberOrNothing) {
  EXPECT_EQ(manifest_version(Json{{"version", "1.2.3"}}), "1.2.3");
  EXPECT_EQ(manifest_version(Json{{"version", 2}}), "2");
  EXPECT_EQ(manifest_version(Json{{"version", 1.5}}), "1.5");
  EXPECT_EQ(manifest_version(Json{{"version", nullptr}}), "");
  EXPECT_EQ(manifest_version(Json{{"notes", "x"}}), "");
}

// A path is refused when absolute, when it looks like an address, or when any segment is . or ..;
// a segment that merely holds dots, such as ..y, passes.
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
  // The error must quote both the reason and the refused path; ADD_FAILURE is reached only when
  // nothing was thrown.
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

// app_bundle_of counts an executable as packaged when Contents/Info.plist sits two folders above
// it, and gives a path only when the folder holding Contents ends in .app; an empty path and a
// .app without Info.plist count as neither.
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

// The search goes level by level and returns the first folder whose name ends in .app without
// looking inside it, so Nested.app is never reached and Top.app beats Folder/Inner.app.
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
  // A file named .app and a folder lacking the suffix are passed over too, so nothing is found.
  EXPECT_FALSE(find_app_bundle(none.path()));
}

// check_links_inside resolves each link under the folder to its end and throws Failure when that
// end lies outside, quoting the link relative to the folder and its target; a link dangling inside
// is accepted.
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
    // Each outside link is removed before the next case, so every refusal comes from one link
    // alone.
    fs::remove(link);
  }

  // A chain: each link alone stays inside (the first names the folder itself), together they
  // leave it, although the second looks harmless when read as text.
  fs::create_directory_symlink("../../..", app + "/Contents/Frameworks/root");
  EXPECT_NO_THROW(check_links_inside(dir.path()));
  // Resolved, Frameworks/root is the checked folder, so the trailing .. lands on its parent.
  fs::create_symlink("Frameworks/root/..", app + "/Contents/escape");
  EXPECT_THROW(check_links_inside(dir.path()), Failure);
}

// volume_ignores_case probes by writing in the folder and removes what it wrote; a missing folder
// throws rather than answering.
TEST(VolumeIgnoresCase, FoundByTrying) {
  TempDir dir;
  EXPECT_FALSE(volume_ignores_case(dir.path()));  // Linux file systems tell case apart
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_THROW(volume_ignores_case(dir / "missing"), Failure);
}

}  // namespace
}  // namespace tavro
