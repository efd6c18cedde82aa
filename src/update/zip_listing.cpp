/*
 * Reads a zip archive's listing from its central directory through a caller's reader, then vets
 * that listing before anything is extracted. locate_central_directory finds the end record, or the
 * zip64 record behind it, in the archive's tail. zip_listing walks the directory records, takes
 * overflowing fields from the zip64 extra field through wide_fields, and compares each name with
 * its local header's. check_zip_entries then runs the name, link-or-file and size checks in that
 * order. Every fixed-offset read goes through le or read_exact, so a short record or a short read
 * raises value_error.
 */
#include "update/zip_listing.hpp"

#include <algorithm>
#include <map>
#include <string_view>

#include "base/errors.hpp"

namespace tavro {

namespace {

constexpr const char* kLeftUntouched = " \u2014 refused, install left untouched";

// Little-endian integer of `width` bytes at `at`.
uint64_t le(const std::string& b, size_t at, size_t width) {
  if (at + width > b.size()) throw value_error("the release zip is damaged (a record runs short)");
  uint64_t v = 0;
  // Bytes are taken lowest first: the two bytes 0x34, 0x12 with width 2 give 0x1234.
  for (size_t i = 0; i < width; ++i)
    v |= uint64_t{static_cast<unsigned char>(b[at + i])} << (8 * i);
  return v;
}

std::string read_exact(const ZipReader& read, uint64_t offset, uint64_t size) {
  std::string bytes = read(offset, size);
  // The reader returns fewer bytes when the archive ends first, so any shortfall means a record
  // points past the end.
  if (bytes.size() != size) throw value_error("the release zip is damaged (it ends early)");
  return bytes;
}

struct CentralDirectory {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t entries = 0;
};

CentralDirectory locate_central_directory(const ZipReader& read, uint64_t archive_size) {
  constexpr uint32_t kEnd = 0x06054b50;
  constexpr uint32_t kZip64Locator = 0x07064b50;
  constexpr uint32_t kZip64End = 0x06064b50;
  // 22 is the end record's fixed size and 65535 the longest comment it can carry. An archive of
  // 1000 bytes is read whole, from offset 0.
  const uint64_t tail_size = std::min<uint64_t>(archive_size, 22 + 65535);
  const std::string tail = read_exact(read, archive_size - tail_size, tail_size);
  // Backwards from the last place a record fits: a comment may hold the signature's bytes.
  for (size_t i = tail.size() >= 22 ? tail.size() - 22 + 1 : 0; i-- > 0;) {
    // With a 100-byte tail the first candidate is 78, the last start where 22 bytes fit. A tail
    // under 22 bytes skips the loop and reaches the "not a zip archive" throw.
    if (le(tail, i, 4) != kEnd) continue;
    // End record fields: the directory's offset at 16, its size at 12, and the total entry count
    // at 10.
    CentralDirectory cd{le(tail, i + 16, 4), le(tail, i + 12, 4), le(tail, i + 10, 2)};
    // All-ones values mark fields too small for the real figure, which then lives in the zip64 end
    // record.
    const bool wide = cd.offset == 0xffffffff || cd.size == 0xffffffff || cd.entries == 0xffff;
    // The 20-byte zip64 locator sits just before the end record and holds the zip64 record's
    // offset at 8. Without a locator, the 32-bit values stand and face the bounds check below.
    if (wide && i >= 20 && le(tail, i - 20, 4) == kZip64Locator) {
      const std::string end64 = read_exact(read, le(tail, i - 20 + 8, 8), 56);
      if (le(end64, 0, 4) != kZip64End) throw value_error("the release zip is damaged (zip64)");
      // Zip64 end record: entry count at 32, directory size at 40, offset at 48.
      cd = {le(end64, 48, 8), le(end64, 40, 8), le(end64, 32, 8)};
    }
    // This is checked before the directory is read, so a bogus offset raises here rather than as a
    // short read.
    if (cd.offset + cd.size > archive_size) throw value_error("the release zip is damaged");
    return cd;
  }
  throw value_error("the download is not a zip archive");
}

// The local header's name at `offset`, where unzippers that stream the archive read it.
std::string local_name(const ZipReader& read, uint64_t offset) {
  constexpr uint32_t kLocal = 0x04034b50;
  // A local header is 30 fixed bytes, with the name's length at 26 and the name right after them.
  const std::string head = read_exact(read, offset, 30);
  if (le(head, 0, 4) != kLocal) throw value_error("the release zip is damaged (local header)");
  return read_exact(read, offset + 30, le(head, 26, 2));
}

struct Wide {
  uint64_t compressed, uncompressed, offset;
};

// Sizes and offset of a directory record, those that overflow 32 bits taken from its zip64
// extra field, in the order the format lists them.
Wide wide_fields(const std::string& dir, size_t at, size_t name_len, size_t extra_len) {
  constexpr uint64_t kFull = 0xffffffff;
  // A directory record is 46 fixed bytes followed by name, extra and comment. Compressed size sits
  // at 20, uncompressed at 24, and the local header's offset at 42.
  Wide w{le(dir, at + 20, 4), le(dir, at + 24, 4), le(dir, at + 42, 4)};
  if (w.compressed != kFull && w.uncompressed != kFull && w.offset != kFull) return w;
  const std::string extra = dir.substr(at + 46 + name_len, extra_len);
  for (size_t x = 0; x + 4 <= extra.size();) {
    const uint64_t id = le(extra, x, 2);
    const size_t size = le(extra, x + 2, 2);
    // Block id 1 holds 8-byte values only for the fields set to all ones, in the order
    // uncompressed, compressed, offset. If only the offset is full, the block's first 8 bytes are
    // the offset.
    if (id == 1) {
      size_t field = x + 4;
      for (uint64_t* value : {&w.uncompressed, &w.compressed, &w.offset}) {
        if (*value != kFull) continue;
        // A value the block is too short to hold is refused, rather than read from the next block.
        if (field + 8 > x + 4 + size) throw value_error("the release zip is damaged (zip64)");
        *value = le(extra, field, 8);
        field += 8;
      }
      return w;
    }
    x += 4 + size;
  }
  // A field marked full with no zip64 block to supply it leaves the record unreadable.
  throw value_error("the release zip is damaged (zip64)");
}

// A name's segments without "." and empty ones: the path an unzipper actually creates.
std::vector<std::string> segments(std::string_view name) {
  std::vector<std::string> out;
  // Running to start == size also yields a final, possibly empty, segment. "a//./b/" gives "a",
  // "", ".", "b", "" and keeps {"a","b"}.
  for (size_t start = 0; start <= name.size();) {
    const size_t slash = std::min(name.find('/', start), name.size());
    const std::string_view segment = name.substr(start, slash - start);
    if (!segment.empty() && segment != ".") out.emplace_back(segment);
    start = slash + 1;
  }
  return out;
}

std::string refused(const std::string& what) {
  return "the release zip " + what + kLeftUntouched;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string fold(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

void check_names(const std::vector<ZipEntry>& entries) {
  for (const auto& entry : entries) {
    if (entry.name.starts_with("/")) {
      throw value_error(refused("holds an absolute path (" + entry.name + ")"));
    }
    for (const auto& segment : segments(entry.name)) {
      if (segment == "..") {
        throw value_error(refused("holds a path that leaves its folder (" + entry.name + ")"));
      }
    }
  }
}

// Links and files, by their normalised (and, where the volume ignores case, folded) names. An
// entry under one of them would be written through the link, or over the file.
void check_nothing_under_links_or_files(const std::vector<ZipEntry>& entries, bool ignores_case) {
  const auto key = [ignores_case](const std::vector<std::string>& parts, size_t count) {
    std::string joined;
    // The first `count` segments joined by "/": for {"bin","tool","x"} with count 2, "bin/tool".
    for (size_t i = 0; i < count; ++i) joined += (i == 0 ? "" : "/") + parts[i];
    return ignores_case ? fold(joined) : joined;
  };
  // emplace keeps the first entry under a key, so a later entry with the same normalised name does
  // not change its link flag.
  std::map<std::string, bool> blockers;  // name → is a link
  for (const auto& entry : entries) {
    // Folders are not blockers, since entries are expected under them. A link whose name ends in
    // "/" still counts.
    if (!entry.symlink && entry.name.ends_with("/")) continue;  // a folder
    if (entry.symlink && ignores_case && !is_ascii(entry.name)) {
      throw value_error(
          refused("holds a link whose name this volume may match to another (" + entry.name + ")"));
    }
    const auto parts = segments(entry.name);
    if (!parts.empty()) blockers.emplace(key(parts, parts.size()), entry.symlink);
  }
  // Every entry against every blocker, so a link listed after what passes through it counts too.
  for (const auto& entry : entries) {
    const auto parts = segments(entry.name);
    // Only proper prefixes are tried, so an entry never matches itself. "bin/tool/x" looks up
    // "bin" and "bin/tool".
    for (size_t count = 1; count < parts.size(); ++count) {
      const auto found = blockers.find(key(parts, count));
      if (found == blockers.end()) continue;
      throw value_error(refused(found->second
                                    ? "writes through a link of its own (" + entry.name + ")"
                                    : "holds a path under one of its files (" + entry.name + ")"));
    }
  }
}

void check_sizes(const std::vector<ZipEntry>& entries) {
  uint64_t total = 0;
  for (const auto& entry : entries) {
    // uncompressed > compressed × limit, without the product overflowing.
    const uint64_t least =
        entry.uncompressed / ZIP_RATIO_LIMIT + (entry.uncompressed % ZIP_RATIO_LIMIT != 0 ? 1 : 0);
    // `least` is uncompressed / limit rounded up. With limit 1000 and 1500 bytes uncompressed,
    // least is 2, so a 1-byte entry is refused and a 2-byte one passes; an empty entry always
    // passes.
    if (entry.compressed < least) {
      throw value_error(refused("holds an entry compressed more than " +
                                std::to_string(ZIP_RATIO_LIMIT) + ":1 (" + entry.name + ")"));
    }
    // The sum saturates at limit + 1 instead of wrapping. With total 3 GiB and an entry of 2 GiB,
    // only 1 GiB of room is left, so total becomes the limit + 1 and the check below raises.
    total = entry.uncompressed > ZIP_UNPACKED_LIMIT - std::min(total, ZIP_UNPACKED_LIMIT)
                ? ZIP_UNPACKED_LIMIT + 1
                : total + entry.uncompressed;
    if (total > ZIP_UNPACKED_LIMIT) {
      throw value_error(refused("would unpack to more than " +
                                std::to_string(ZIP_UNPACKED_LIMIT >> 30) + " GiB"));
    }
  }
}

}  // namespace

std::vector<ZipEntry> zip_listing(const ZipReader& read, uint64_t archive_size) {
  const CentralDirectory cd = locate_central_directory(read, archive_size);
  const std::string dir = read_exact(read, cd.offset, cd.size);
  std::vector<ZipEntry> entries;
  constexpr uint32_t kEntry = 0x02014b50;
  constexpr uint64_t kTypeMask = 0170000;
  constexpr uint64_t kLinkType = 0120000;
  // Reading stops at the announced count even if more bytes follow. A directory that ends first
  // yields fewer entries without error.
  for (size_t at = 0; at < dir.size() && entries.size() < cd.entries;) {
    if (le(dir, at, 4) != kEntry) throw value_error("the release zip is damaged (directory)");
    // The external attributes at 38 carry the Unix mode in their upper 16 bits; the mask keeps the
    // file type bits.
    const uint64_t mode = le(dir, at + 38, 4) >> 16;
    const size_t name_len = le(dir, at + 28, 2);
    const size_t extra_len = le(dir, at + 30, 2);
    const size_t comment_len = le(dir, at + 32, 2);
    // Name and extra must lie inside the directory before they are cut out and before wide_fields
    // scans the extra.
    if (at + 46 + name_len + extra_len > dir.size()) {
      throw value_error("the release zip is damaged (name)");
    }
    const Wide wide = wide_fields(dir, at, name_len, extra_len);
    ZipEntry entry{dir.substr(at + 46, name_len), (mode & kTypeMask) == kLinkType, wide.compressed,
                   wide.uncompressed};
    // The offset used is the widened one, so zip64 archives reach headers past 4 GiB.
    const std::string local = local_name(read, wide.offset);
    if (local != entry.name) {
      throw value_error(refused("names an entry differently in its directory (" + entry.name +
                                ") and in its local header (" + local + ")"));
    }
    entries.push_back(std::move(entry));
    at += 46 + name_len + extra_len + comment_len;
  }
  return entries;
}

void check_zip_entries(const std::vector<ZipEntry>& entries, bool volume_ignores_case) {
  // Names are checked first, so an absolute or ".." name is reported ahead of link and size
  // problems.
  check_names(entries);
  check_nothing_under_links_or_files(entries, volume_ignores_case);
  check_sizes(entries);
}

}  // namespace tavro
