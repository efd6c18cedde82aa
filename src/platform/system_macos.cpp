#include <mach-o/dyld.h>

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "platform/system.hpp"

namespace tavro {

std::string running_executable() {
  char buf[4096];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) != 0) return {};
  // Links are kept: the bundle is the .app the user launched, even through a linked folder.
  std::error_code ec;
  const auto p = std::filesystem::absolute(buf, ec);
  return ec ? std::string() : p.lexically_normal().string();
}

}  // namespace tavro
