#include <filesystem>
#include <system_error>

#include "platform/system.hpp"
#include "platform/system_words.hpp"

namespace tavro {

HostSystem host_system() {
  return HostSystem::linux;
}

std::string running_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

const char* fallback_lang() {
  return nullptr;
}

short system_spawn_flags() {
  // Pipes are made close-on-exec atomically (pipe2), so nothing leaks between children.
  return 0;
}

void spawn_keep_descriptor(posix_spawn_file_actions_t* /*actions*/, int /*fd*/) {
  // Without POSIX_SPAWN_CLOEXEC_DEFAULT an open descriptor without close-on-exec is inherited.
}

}  // namespace tavro
