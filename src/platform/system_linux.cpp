#include <filesystem>
#include <system_error>

#include "platform/system.hpp"

namespace tavro {

std::string running_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace tavro
