// What a zip archive holds, read from its central directory alone, and the check an update makes
// of that listing before anything is extracted. Pure: the archive's bytes come through a reader,
// so both work the same on a file and on bytes in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tavro {

struct ZipEntry {
  std::string name;           // as stored: "/" between folders, a folder's own entry ends in "/"
  bool symlink = false;       // its attributes carry the file type of a symbolic link
  uint64_t compressed = 0;    // bytes in the archive
  uint64_t uncompressed = 0;  // bytes once extracted

  bool operator==(const ZipEntry&) const = default;
};

// `size` bytes of the archive from `offset`, or fewer when the archive ends first.
using ZipReader = std::function<std::string(uint64_t offset, uint64_t size)>;

// The entries of the central directory, in its order. The directory is found through the
// end-of-central-directory record, the last one within the final 22 + 65535 bytes (the longest
// comment), or through its zip64 record when that one's fields overflow; no more entries are
// read than the record announces, and sizes and offsets that overflow are read from the entry's
// zip64 extra field. An entry counts as a link whenever its attributes say so, whatever system
// the archive says made it: an unzipper may honour them either way.
//
// Each entry's local header is read too, because unzippers that stream the archive go by the
// local names, which are then the ones that must pass the checks below.
//
// Raises ValueError: "the download is not a zip archive" without an end record, "the release
// zip is damaged (…)" for a directory that lies past the archive's end, a record or name that
// runs short, or a signature that is not the one expected; "the release zip names an entry …"
// when a local name differs from its directory name.
std::vector<ZipEntry> zip_listing(const ZipReader& read, uint64_t archive_size);

// What an archive may unpack to, at most: in total, and per entry against its compressed size.
inline constexpr uint64_t ZIP_UNPACKED_LIMIT = uint64_t{4} << 30;
inline constexpr uint64_t ZIP_RATIO_LIMIT = 1000;

// Refuses an archive that could write outside the folder it is extracted into, or unpack to
// more than the limits above. An entry is refused when its name is absolute or has a ".."
// segment, or when it lies under another entry of the archive that is a link or a file,
// wherever that entry stands in the listing. Names are compared segment by segment with "." and
// empty segments dropped, and, when `volume_ignores_case`, with ASCII letters folded; on such a
// volume a link whose name holds anything but ASCII is refused, since its case and Unicode
// forms cannot be told apart here as the volume tells them. Raises ValueError naming the first
// such entry (names before links and sizes), "… — refused, install left untouched".
void check_zip_entries(const std::vector<ZipEntry>& entries, bool volume_ignores_case);

}  // namespace tavro
