// Facts about the running program that each operating system answers its own way; one source
// file per system (system_linux.cpp, system_macos.cpp).
#pragma once

#include <spawn.h>

#include <string>

namespace tavro {

// The absolute path of the running executable; empty when unknown. On macOS it is the path it
// was launched by, symbolic links kept; Linux knows only the resolved path.
std::string running_executable();

// The locale for children when the program was started without one, or nothing. An app that
// macOS starts from the Finder or the Dock gets no LANG, and then pbcopy reads UTF-8 as Mac
// Roman ("é" becomes "Ã©") and Python and Ruby warn; a Linux session always brings its own.
const char* fallback_lang();

// posix_spawn flags of this system's own, added to every spawn. On macOS, where a pipe cannot be
// made close-on-exec in one step, POSIX_SPAWN_CLOEXEC_DEFAULT: a child gets only the descriptors
// its file actions name, so a pipe made for one child at the same moment never leaks into
// another (a leaked write end keeps the other's reader waiting until both have ended).
short system_spawn_flags();

// Lets the child keep descriptor `fd` as it is, which the flags above would otherwise close.
void spawn_keep_descriptor(posix_spawn_file_actions_t* actions, int fd);

}  // namespace tavro
