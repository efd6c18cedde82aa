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
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(buf, ec);
  return ec ? std::string() : p.string();
}

}  // namespace tavro
