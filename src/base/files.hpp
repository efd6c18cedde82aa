// Whole-file reads and owner-only atomic writes.
#pragma once

#include <optional>
#include <string>

namespace tavro {

// Something (file, folder or other) exists at `path`; errors count as absent.
bool path_exists(const std::string& path);

// The file's bytes, or nothing when it is absent or unreadable.
std::optional<std::string> read_file(const std::string& path);

// The file's bytes. Raises the system's refusal (FileNotFoundError, PermissionError, OSError
// such as "Is a directory: '/x'") when it cannot be opened or read.
std::string read_file_or_raise(const std::string& path);

// Replaces `path` whole: the content goes to a sibling temporary file, readable and writable by
// the owner only, which is then renamed over `path`. A reader sees the old file or the new one,
// never a part; when anything fails the old file is untouched. Raises OSError.
void write_file_atomic(const std::string& path, const std::string& content);

}  // namespace tavro
