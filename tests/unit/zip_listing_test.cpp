// The release archive's listing, read from zip bytes built here (stored entries, links, zip64
// records, damaged and hostile archives), and what may come out of it.
#include "update/zip_listing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/errors.hpp"

namespace tavro {

void PrintTo(const ZipEntry& entry, std::ostream* out) {
  *out << '"' << entry.name << '"' << (entry.symlink ? " (link)" : "") << " " << entry.compressed
       << "/" << entry.uncompressed;
}

namespace {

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

}  // namespace
}  // namespace tavro
