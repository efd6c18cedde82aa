// The updater's pure parts: version keys, manifest paths, where a bundle is, what may come out
// of an archive (its listing read from zip bytes built here), and the swap script's text.
#include "update/updater.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "base/errors.hpp"
#include "base/shell.hpp"
#include "platform/app_bundle.hpp"
#include "support/temp_dir.hpp"
#include "update/swap_script.hpp"
#include "update/zip_listing.hpp"

namespace tavro {

void PrintTo(const ZipEntry& entry, std::ostream* out) {
  *out << '"' << entry.name << '"' << (entry.symlink ? " (link)" : "") << " " << entry.compressed
       << "/" << entry.uncompressed;
}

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

// What a release names of the Macs it runs on, against the Mac that asks. The first fault found
// is the reason; the minimum macOS is judged before the processor.
TEST(Runnability, WhatTheManifestNamesAgainstThisMac) {
  const MacHost sonoma_arm{"14.5", "", MacArch::arm64, ""};
  const MacHost monterey_intel{"12.7.6", "", MacArch::x86_64, ""};
  const MacHost unreadable{std::nullopt, "sw_vers: command not found", MacArch::arm64, ""};
  const MacHost unknown_cpu{"14.5", "", std::nullopt, "uname -m says ppc"};
  const Json arm = Json::array({"arm64"});
  const Json intel = Json::array({"x86_64"});
  const Json both = Json::array({"x86_64", "arm64"});
  const std::string release = "Tavro Control 1.2.0";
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
  for (const auto& c : cases) {
    Json manifest = {{"version", "1.2.0"}};
    if (!c.min.is_null()) manifest["minimum_system_version"] = c.min;
    if (!c.archs.is_null()) manifest["architectures"] = c.archs;
    const Runnability fits = release_runnability(manifest, c.host);
    EXPECT_EQ(fits.runnable, c.runnable) << c.what;
    EXPECT_EQ(fits.reason, c.reason) << c.what;
  }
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

// --- the zip listing ----------------------------------------------------------------------------

// Little-endian bytes, as every zip record field is stored.
std::string le(uint64_t value, int width) {
  std::string out;
  for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xffU);
  return out;
}

struct StoredEntry {
  std::string name;
  uint32_t mode = 0100644;  // the Unix mode, kept in the high half of the external attributes
  uint16_t made_on = 3;     // 3: Unix; 0: MS-DOS
  std::string extra;
  std::string comment;
  uint64_t compressed = 10;
  uint64_t uncompressed = 20;
  bool zip64 = false;  // sizes and offset in the zip64 extra field, as writers do past 4 GiB
  std::optional<std::string> local;  // the local header's name, when it differs
};

std::string local_header(const std::string& name) {
  return le(0x04034b50, 4) + std::string(22, '\0') + le(name.size(), 2) + le(0, 2) + name;
}

std::string directory_record(const StoredEntry& e, uint64_t offset = 0) {
  const uint64_t full = 0xffffffff;
  std::string extra = e.extra;
  if (e.zip64) {
    extra =
        le(1, 2) + le(24, 2) + le(e.uncompressed, 8) + le(e.compressed, 8) + le(offset, 8) + extra;
  }
  return le(0x02014b50, 4) + le((uint32_t{e.made_on} << 8) | 20, 2) + le(20, 2) +
         std::string(12, '\0') +  // flags, method, time, date, checksum
         le(e.zip64 ? full : e.compressed, 4) + le(e.zip64 ? full : e.uncompressed, 4) +
         le(e.name.size(), 2) + le(extra.size(), 2) + le(e.comment.size(), 2) +
         std::string(4, '\0') +  // disk, internal attributes
         le(uint64_t{e.mode} << 16, 4) + le(e.zip64 ? full : offset, 4) + e.name + extra +
         e.comment;
}

std::string end_record(uint64_t entries, uint64_t size, uint64_t offset,
                       const std::string& comment = "") {
  return le(0x06054b50, 4) + std::string(4, '\0') + le(entries, 2) + le(entries, 2) + le(size, 4) +
         le(offset, 4) + le(comment.size(), 2) + comment;
}

std::string zip64_end_record(uint64_t entries, uint64_t size, uint64_t offset) {
  return le(0x06064b50, 4) + le(44, 8) + le(45, 2) + le(45, 2) + std::string(8, '\0') +
         le(entries, 8) + le(entries, 8) + le(size, 8) + le(offset, 8);
}

std::string zip64_locator(uint64_t end64_at) {
  return le(0x07064b50, 4) + le(0, 4) + le(end64_at, 8) + le(1, 4);
}

// Bytes before the first entry, which the listing never reads.
const std::string kData = "the archive's preamble";

// An archive laid out as zip writers lay it out: each entry's local header (its data left out,
// the listing never reads it), the central directory, the end records.
std::string archive(const std::vector<StoredEntry>& entries, const std::string& comment = "",
                    bool zip64 = false) {
  std::string out = kData;
  std::string dir;
  for (const auto& e : entries) {
    dir += directory_record(e, out.size());
    out += local_header(e.local.value_or(e.name));
  }
  const size_t dir_at = out.size();
  out += dir;
  if (!zip64) return out + end_record(entries.size(), dir.size(), dir_at, comment);
  const size_t end64_at = out.size();
  out += zip64_end_record(entries.size(), dir.size(), dir_at) + zip64_locator(end64_at);
  return out + end_record(0xffff, 0xffffffff, 0xffffffff, comment);
}

std::vector<ZipEntry> listing(const std::string& bytes) {
  return zip_listing(
      [&bytes](uint64_t offset, uint64_t size) {
        return offset < bytes.size() ? bytes.substr(offset, size) : std::string();
      },
      bytes.size());
}

std::string refusal(const std::string& says) {
  return "the release zip " + says + " \u2014 refused, install left untouched";
}

TEST(ZipListing, NamesLinksAndSizesFromTheCentralDirectory) {
  const std::vector<StoredEntry> stored = {
      {"Tavro Control.app/", 040755, 3, "", "", 0, 0},
      {"Tavro Control.app/Contents/Info.plist", 0100644, 3, "extra field", "a comment", 300, 900},
      {"Tavro Control.app/Contents/Current", 0120777},
      // Not made on Unix, yet its attributes say link: an unzipper may well make one.
      {"dos/link-looking", 0120777, 0},
      {"big", 0100644, 3, "", "", 5'000'000'000, 6'000'000'000, true},
  };
  const std::vector<ZipEntry> expected = {
      {"Tavro Control.app/", false, 0, 0},
      {"Tavro Control.app/Contents/Info.plist", false, 300, 900},
      {"Tavro Control.app/Contents/Current", true, 10, 20},
      {"dos/link-looking", true, 10, 20},
      {"big", false, 5'000'000'000, 6'000'000'000},
  };
  const struct {
    const char* what;
    std::string bytes;
  } layouts[] = {
      {"plain", archive(stored)},
      // The end record is found before a comment as long as a comment can be.
      {"archive comment", archive(stored, std::string(65535, 'c'))},
      {"zip64", archive(stored, "", true)},
  };
  for (const auto& c : layouts) EXPECT_EQ(listing(c.bytes), expected) << c.what;

  // No more entries than the end record announces.
  const std::string all = archive(stored);
  const size_t dir_at = all.find("PK\1\2");
  std::string dir;
  uint64_t at = kData.size();
  for (const auto& e : stored) {
    dir += directory_record(e, at);
    at += local_header(e.name).size();
  }
  EXPECT_EQ(listing(all.substr(0, dir_at) + dir + end_record(2, dir.size(), dir_at)),
            std::vector<ZipEntry>(expected.begin(), expected.begin() + 2));
  EXPECT_EQ(listing(archive({})), std::vector<ZipEntry>{});
}

TEST(ZipListing, RefusesALocalNameThatDiffersFromTheDirectory) {
  // Unzippers that stream the archive go by the local names; the checks go by the listing.
  try {
    listing(archive(
        {{"door", 0120777}, {"Tavro Control.app/x", 0100644, 3, "", "", 10, 20, false, "door/x"}}));
    ADD_FAILURE() << "a hidden local name was listed";
  } catch (const Failure& e) {
    EXPECT_EQ(std::string(e.what()), refusal("names an entry differently in its directory "
                                             "(Tavro Control.app/x) and in its local header "
                                             "(door/x)"));
  }
}

TEST(ZipListing, RefusesWhatIsNoZipOrIsDamaged) {
  const std::string one = directory_record({"a.txt"});
  std::string bad_signature = one;
  bad_signature[0] = 'X';
  const std::string long_name = one.substr(0, 28) + le(200, 2) + one.substr(30);
  const struct {
    const char* what;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"empty", "", "the download is not a zip archive"},
      {"text", std::string(100000, 'x'), "the download is not a zip archive"},
      // Only the last 64 KiB and 22 bytes can hold the record.
      {"record too far back", end_record(0, 0, 0) + std::string(65536, 'c'),
       "the download is not a zip archive"},
      {"directory past the end", kData + one + end_record(1, one.size(), 1000000),
       "the release zip is damaged"},
      {"entry signature", kData + bad_signature + end_record(1, one.size(), kData.size()),
       "the release zip is damaged (directory)"},
      {"name past the directory", kData + long_name + end_record(1, one.size(), kData.size()),
       "the release zip is damaged (name)"},
      {"record cut short", kData + one.substr(0, 40) + end_record(1, 40, kData.size()),
       "the release zip is damaged (a record runs short)"},
      {"no local header where the directory says",
       kData + one + end_record(1, one.size(), kData.size()),
       "the release zip is damaged (local header)"},
      {"zip64 record missing",
       kData + one + zip64_locator(0) + end_record(0xffff, 0xffffffff, 0xffffffff),
       "the release zip is damaged (zip64)"},
      {"zip64 record past the end",
       kData + one + zip64_locator(1000000) + end_record(0xffff, 0xffffffff, 0xffffffff),
       "the release zip is damaged (it ends early)"},
  };
  for (const auto& c : cases) {
    try {
      listing(c.bytes);
      ADD_FAILURE() << c.what << " was listed";
    } catch (const Failure& e) {
      EXPECT_EQ(e.kind(), "ValueError") << c.what;
      EXPECT_EQ(std::string(e.what()), c.error) << c.what;
    }
  }
}

TEST(ZipEntries, NothingLandsOutsideTheFolder) {
  using Entries = std::vector<ZipEntry>;
  const Entries fine[] = {
      {{"Tavro Control.app/Contents/Current", true},
       {"Tavro Control.app/Contents/A/x", false},
       {"Tavro Control.app/Contents/Currently/x", false}},  // a name that only begins the same
      {{"door/", true}, {"door/", false}},                  // the link's own entry
      {{"a/..b/c", false}, {"a/b../c", false}},
      {{"dir/", false}, {"dir/x", false}, {"./dir//y", false}},  // under folders, however written
      {{"Door", true}, {"door/x", false}},                       // two names where case counts
  };
  for (const auto& entries : fine) EXPECT_NO_THROW(check_zip_entries(entries, false));

  const struct {
    Entries entries;
    std::string says;
    bool ignores_case = false;
  } refused[] = {
      {{{"/etc/x", false}}, "holds an absolute path (/etc/x)"},
      {{{"../escaped", false}}, "holds a path that leaves its folder (../escaped)"},
      {{{"a/../../b", false}}, "holds a path that leaves its folder (a/../../b)"},
      {{{"a/..", false}}, "holds a path that leaves its folder (a/..)"},
      {{{"./../b", false}}, "holds a path that leaves its folder (./../b)"},
      {{{"door", true}, {"door/escaped", false}},
       "writes through a link of its own (door/escaped)"},
      // The link may come after what passes through it, and carry a folder's slash.
      {{{"a/door/b/c", false}, {"a/door/", true}}, "writes through a link of its own (a/door/b/c)"},
      // "." and empty segments name the same place as the link.
      {{{"door", true}, {"./door/x", false}}, "writes through a link of its own (./door/x)"},
      {{{"a//door", true}, {"a/./door//x", false}},
       "writes through a link of its own (a/./door//x)"},
      // Where the volume ignores case, "Door" is the link "door" names.
      {{{"Door", true}, {"door/x", false}}, "writes through a link of its own (door/x)", true},
      {{{"Tür", true}, {"tür/x", false}},
       "holds a link whose name this volume may match to another (Tür)",
       true},
      // A file cannot hold entries: the unzipper would replace it, or fail halfway.
      {{{"a/file", false}, {"a/file/x", false}}, "holds a path under one of its files (a/file/x)"},
      // Names are judged before links, whatever their order.
      {{{"door", true}, {"door/x", false}, {"../y", false}},
       "holds a path that leaves its folder (../y)"},
  };
  for (const auto& c : refused) {
    try {
      check_zip_entries(c.entries, c.ignores_case);
      ADD_FAILURE() << c.says << " was accepted";
    } catch (const Failure& e) {
      EXPECT_EQ(std::string(e.what()), refusal(c.says));
    }
  }
}

TEST(ZipEntries, WhatItUnpacksToIsBounded) {
  const uint64_t gib = uint64_t{1} << 30;
  const struct {
    std::vector<ZipEntry> entries;
    const char* refused;  // nothing: accepted
  } cases[] = {
      {{{"a", false, 1, 1000}, {"b", false, 0, 0}}, nullptr},  // 1000:1 exactly, and an empty file
      {{{"a", false, 2 * gib, 2 * gib}, {"b", false, 2 * gib, 2 * gib}}, nullptr},  // 4 GiB in all
      {{{"a", false, 1, 1001}}, "holds an entry compressed more than 1000:1 (a)"},
      {{{"a", false, 0, 1}}, "holds an entry compressed more than 1000:1 (a)"},
      {{{"a", false, 2 * gib, 2 * gib}, {"b", false, 2 * gib, 2 * gib + 1}},
       "would unpack to more than 4 GiB"},
      // Sizes near the top of 64 bits neither overflow the sum nor the ratio.
      {{{"a", false, ~uint64_t{0}, ~uint64_t{0}}, {"b", false, ~uint64_t{0}, ~uint64_t{0}}},
       "would unpack to more than 4 GiB"},
  };
  for (const auto& c : cases) {
    if (c.refused == nullptr) {
      EXPECT_NO_THROW(check_zip_entries(c.entries, false)) << c.entries.front().name;
      continue;
    }
    try {
      check_zip_entries(c.entries, false);
      ADD_FAILURE() << c.refused << " was accepted";
    } catch (const Failure& e) {
      EXPECT_EQ(std::string(e.what()), refusal(c.refused));
    }
  }
}

// A folder's case rule is found by trying, and the try leaves nothing behind.
TEST(ZipEntries, TheVolumeRuleIsFoundByTrying) {
  TempDir dir;
  EXPECT_FALSE(volume_ignores_case(dir.path()));  // Linux file systems tell case apart
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_THROW(volume_ignores_case(dir / "missing"), Failure);
}

// --- the swap script ----------------------------------------------------------------------------

// The swap tests run the script with a hostile folder for the installed bundle; here every path
// the script is given carries a quote, so that any one written in raw would show.
TEST(SwapScript, EveryPathEntersAsOneQuotedWord) {
  const SwapPlan plan{"/Apps/it's $HOME/Tavro Control.app",
                      "/work/`touch x` '/Tavro Control.app",
                      "/tmp/log'\n; rm -rf ~",
                      4242,
                      "/tmp/$(reboot)'",
                      "1.0.1'",
                      "2.0'; rm -rf ~",
                      60};
  const std::string script = swap_script(plan);
  for (const std::string& path :
       {plan.app, plan.fresh, plan.log, plan.marks + "/" + ROLLED_BACK_FILE}) {
    EXPECT_EQ(script.find(path), std::string::npos) << path;
    EXPECT_NE(script.find(shell_quote(path)), std::string::npos) << path;
  }
  EXPECT_NE(script.find("\nPID=4242\n"), std::string::npos);
  EXPECT_NE(script.find("\nSTART_LIMIT=60\n"), std::string::npos);
  EXPECT_NE(script.find(shell_quote(R"({"from":"1.0.1'","to":"2.0'; rm -rf ~","at":)")),
            std::string::npos);
}

}  // namespace
}  // namespace tavro
