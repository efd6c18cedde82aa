// Facts about the running program that each operating system answers its own way; one source
// file per system (system_linux.cpp, system_macos.cpp).
#pragma once

#include <string>

namespace tavro {

// The absolute path of the running executable; empty when unknown. On macOS it is the path it
// was launched by, symbolic links kept; Linux knows only the resolved path.
std::string running_executable();

}  // namespace tavro
