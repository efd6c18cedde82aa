#include <mach-o/dyld.h>

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "platform/system.hpp"
#include "platform/system_words.hpp"

namespace tavro {

HostSystem host_system() {
  return HostSystem::macos;
}

std::string running_executable() {
  char buf[4096];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) != 0) return {};
  // Links are kept: the bundle is the .app the user launched, even through a linked folder.
  std::error_code ec;
  const auto p = std::filesystem::absolute(buf, ec);
  return ec ? std::string() : p.lexically_normal().string();
}

const char* fallback_lang() {
  return "en_US.UTF-8";
}

short system_spawn_flags() {
  return POSIX_SPAWN_CLOEXEC_DEFAULT;
}

void spawn_keep_descriptor(posix_spawn_file_actions_t* actions, int fd) {
  posix_spawn_file_actions_addinherit_np(actions, fd);
}

}  // namespace tavro
