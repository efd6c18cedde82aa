#include "update/zip_listing.hpp"

#include <algorithm>
#include <set>
#include <string_view>

#include "base/errors.hpp"

namespace tavro {

namespace {

constexpr const char* kLeftUntouched = " \u2014 refused, install left untouched";

// Little-endian integer of `width` bytes at `at`.
uint64_t le(const std::string& b, size_t at, size_t width) {
  if (at + width > b.size()) throw value_error("the release zip is damaged (a record runs short)");
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i)
    v |= uint64_t{static_cast<unsigned char>(b[at + i])} << (8 * i);
  return v;
}

std::string read_exact(const ZipReader& read, uint64_t offset, uint64_t size) {
  std::string bytes = read(offset, size);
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
  const uint64_t tail_size = std::min<uint64_t>(archive_size, 22 + 65535);
  const std::string tail = read_exact(read, archive_size - tail_size, tail_size);
  // Backwards from the last place a record fits: a comment may hold the signature's bytes.
  for (size_t i = tail.size() >= 22 ? tail.size() - 22 + 1 : 0; i-- > 0;) {
    if (le(tail, i, 4) != kEnd) continue;
    CentralDirectory cd{le(tail, i + 16, 4), le(tail, i + 12, 4), le(tail, i + 10, 2)};
    const bool wide = cd.offset == 0xffffffff || cd.size == 0xffffffff || cd.entries == 0xffff;
    if (wide && i >= 20 && le(tail, i - 20, 4) == kZip64Locator) {
      const std::string end64 = read_exact(read, le(tail, i - 20 + 8, 8), 56);
      if (le(end64, 0, 4) != kZip64End) throw value_error("the release zip is damaged (zip64)");
      cd = {le(end64, 48, 8), le(end64, 40, 8), le(end64, 32, 8)};
    }
    if (cd.offset + cd.size > archive_size) throw value_error("the release zip is damaged");
    return cd;
  }
  throw value_error("the download is not a zip archive");
}

bool has_parent_segment(std::string_view name) {
  for (size_t start = 0; start <= name.size();) {
    const size_t slash = std::min(name.find('/', start), name.size());
    if (name.substr(start, slash - start) == "..") return true;
    start = slash + 1;
  }
  return false;
}

}  // namespace

std::vector<ZipEntry> zip_listing(const ZipReader& read, uint64_t archive_size) {
  const CentralDirectory cd = locate_central_directory(read, archive_size);
  const std::string dir = read_exact(read, cd.offset, cd.size);
  std::vector<ZipEntry> entries;
  constexpr uint32_t kEntry = 0x02014b50;
  constexpr uint64_t kUnix = 3;
  constexpr uint64_t kTypeMask = 0170000;
  constexpr uint64_t kLinkType = 0120000;
  for (size_t at = 0; at < dir.size() && entries.size() < cd.entries;) {
    if (le(dir, at, 4) != kEntry) throw value_error("the release zip is damaged (directory)");
    const uint64_t made_by = le(dir, at + 4, 2) >> 8;
    const uint64_t mode = le(dir, at + 38, 4) >> 16;
    const size_t name_len = le(dir, at + 28, 2);
    const size_t extra_len = le(dir, at + 30, 2);
    const size_t comment_len = le(dir, at + 32, 2);
    if (at + 46 + name_len > dir.size()) throw value_error("the release zip is damaged (name)");
    entries.push_back(
        {dir.substr(at + 46, name_len), made_by == kUnix && (mode & kTypeMask) == kLinkType});
    at += 46 + name_len + extra_len + comment_len;
  }
  return entries;
}

void check_zip_entries(const std::vector<ZipEntry>& entries) {
  std::set<std::string> links;
  for (const auto& entry : entries) {
    if (entry.name.starts_with("/")) {
      throw value_error("the release zip holds an absolute path (" + entry.name + ")" +
                        kLeftUntouched);
    }
    if (has_parent_segment(entry.name)) {
      throw value_error("the release zip holds a path that leaves its folder (" + entry.name + ")" +
                        kLeftUntouched);
    }
    if (entry.symlink) {
      std::string name = entry.name;
      while (name.ends_with("/")) name.pop_back();
      links.insert(name);
    }
  }
  // A second pass: a link listed after the entries that pass through it counts as well.
  for (const auto& entry : entries) {
    for (size_t slash = entry.name.find('/'); slash != std::string::npos;
         slash = entry.name.find('/', slash + 1)) {
      if (slash + 1 < entry.name.size() && links.count(entry.name.substr(0, slash)) != 0) {
        throw value_error("the release zip writes through a link of its own (" + entry.name + ")" +
                          kLeftUntouched);
      }
    }
  }
}

}  // namespace tavro
