// Facts about the running program that each operating system answers its own way; one source
// file per system (system_linux.cpp, system_macos.cpp).
#pragma once

#include <string>

namespace tavro {

// The full path of the running executable, symbolic links resolved; empty when unknown.
std::string running_executable();

}  // namespace tavro
