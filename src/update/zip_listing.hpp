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
  std::string name;      // as stored: "/" between folders, a folder's own entry ends in "/"
  bool symlink = false;  // made on Unix with the file type of a symbolic link

  bool operator==(const ZipEntry&) const = default;
};

// `size` bytes of the archive from `offset`, or fewer when the archive ends first.
using ZipReader = std::function<std::string(uint64_t offset, uint64_t size)>;

// The entries of the central directory, in its order. The directory is found through the
// end-of-central-directory record, the last one within the final 22 + 65535 bytes (the longest
// comment), or through its zip64 record when that one's fields overflow; no more entries are
// read than the record announces. Raises ValueError: "the download is not a zip archive" without
// such a record, "the release zip is damaged (…)" for a directory that lies past the archive's
// end, a record or name that runs short, or a signature that is not the one expected.
std::vector<ZipEntry> zip_listing(const ZipReader& read, uint64_t archive_size);

// Refuses an entry that would land outside the folder the archive is extracted into: an absolute
// name, a ".." segment, or a name that passes through a symbolic link of the same archive,
// wherever the link stands in the listing. Raises ValueError naming the first such entry
// (absolute names and ".." before links), "… — refused, install left untouched".
void check_zip_entries(const std::vector<ZipEntry>& entries);

}  // namespace tavro
