// Whole-file reads and owner-only atomic writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tavro {

// `name` inside `folder`, with one "/" between them however many the folder was saved with
// ("/x/" and "venv" give "/x/venv"); an empty folder gives `name` as it is.
std::string join_path(std::string_view folder, std::string_view name);

// Something (file, folder or other) exists at `path`; errors count as absent.
bool path_exists(const std::string& path);

// The file's bytes, or nothing when it is absent or unreadable.
std::optional<std::string> read_file(const std::string& path);

// What reading a file gave: its bytes, or why not in the system's words (an errno code: ENOENT
// for nothing there, EACCES or EPERM for a read the system refused).
struct FileRead {
  std::optional<std::string> bytes;
  std::error_code error;
};
FileRead read_file_checked(const std::string& path);

// Nothing when `folder` can be opened to list it, else the system's error as above.
std::error_code list_folder_error(const std::string& folder);

// The file's bytes. Raises the system's refusal (FileNotFoundError, PermissionError, OSError
// such as "Is a directory: '/x'") when it cannot be opened or read.
std::string read_file_or_raise(const std::string& path);

// Replaces `path` whole: the content goes to a sibling temporary file, readable and writable by
// the owner only, which is then renamed over `path`. A reader sees the old file or the new one,
// never a part; when anything fails the old file is untouched. Raises OSError.
void write_file_atomic(const std::string& path, const std::string& content);

// The same, through symbolic links: when `path` is a link, or a chain of them, the file it
// finally names is replaced in its own folder (the temporary file goes there too) and every
// link stays as it is. A relative link target counts from the folder of the link holding it; a
// final target that does not exist yet is created. Raises OSError as above, naming the final
// target when that is where the write failed (its folder missing, say), and "Too many levels
// of symbolic links" for a chain that does not end.
//
// Only for paths the user chose: in a folder that others can write to, a link planted there
// would redirect the write; write_file_atomic replaces the link itself instead.
void write_file_atomic_through_links(const std::string& path, const std::string& content);

}  // namespace tavro
