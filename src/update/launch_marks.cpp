#include "update/launch_marks.hpp"

#include <unistd.h>

#include <filesystem>

#include "base/files.hpp"

namespace tavro {

namespace {

void mark(const std::string& folder, const char* name) {
  try {
    write_file_atomic(join_path(folder, name), std::to_string(::getpid()) + "\n");
  } catch (const std::exception&) {
    // Left out: a pending update then puts the previous version back.
  }
}

}  // namespace

std::string update_folder() {
  std::error_code ec;
  const auto folder = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : folder.string();
}

void mark_launch(const std::string& folder) {
  mark(folder, LAUNCH_PID_FILE);
}

void mark_window_up(const std::string& folder) {
  mark(folder, WINDOW_UP_FILE);
}

}  // namespace tavro
