#include "base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/errors.hpp"

namespace tavro {

std::string join_path(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  const size_t last = folder.find_last_not_of('/');
  const std::string_view base = last == std::string_view::npos ? "" : folder.substr(0, last + 1);
  return std::string(base) + "/" + std::string(name);
}

bool path_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

FileRead read_file_checked(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {std::nullopt, std::error_code(errno, std::generic_category())};
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code error(errno, std::generic_category());
      ::close(fd);
      return {std::nullopt, error};
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {std::move(out), {}};
}

std::error_code list_folder_error(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::error_code(errno, std::generic_category());
  // Opening may be allowed where listing is not: read one entry too.
  errno = 0;
  const bool listed = ::readdir(dir) != nullptr || errno == 0;
  const std::error_code error =
      listed ? std::error_code() : std::error_code(errno, std::generic_category());
  ::closedir(dir);
  return error;
}

std::string read_file_or_raise(const std::string& path) {
  // A folder opens, then refuses the read with EISDIR: that error is raised as any other.
  FileRead read = read_file_checked(path);
  if (!read.bytes) throw errno_failure(read.error.value(), "'" + path + "'");
  return std::move(*read.bytes);
}

namespace {

std::string temp_sibling(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  return path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
}

void write_all(int fd, const std::string& content, const std::string& path) {
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw errno_failure(errno, "'" + path + "'");
    }
    done += static_cast<size_t>(n);
  }
}

// As many links as the system follows in one path.
constexpr int kMaxLinkHops = 40;

// The path a chain of symbolic links starting at `path` ends in; `path` when it is no link.
std::string final_link_target(const std::string& path) {
  std::filesystem::path current = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current.string();  // to be created, or its folder is missing
      throw errno_failure(errno, "'" + current.string() + "'");
    }
    if (!S_ISLNK(st.st_mode)) return current.string();
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(current, ec);
    if (ec) throw errno_failure(ec.value(), "'" + current.string() + "'");
    // Not normalised: ".." after a linked folder is for the system to resolve, as it would.
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  throw errno_failure(ELOOP, "'" + path + "'");
}

}  // namespace

void write_file_atomic_through_links(const std::string& path, const std::string& content) {
  write_file_atomic(final_link_target(path), content);
}

void write_file_atomic(const std::string& path, const std::string& content) {
  const std::string tmp = temp_sibling(path);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) throw errno_failure(errno, "'" + path + "'");
  try {
    // The umask can only take bits away, but make the mode explicit anyway.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) throw errno_failure(errno, "'" + path + "'");
    write_all(fd, content, path);
    if (::fsync(fd) != 0) throw errno_failure(errno, "'" + path + "'");
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw errno_failure(err, "'" + path + "'");
  }
}

}  // namespace tavro
