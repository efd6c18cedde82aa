#pragma once

#include <string_view>

namespace tavro {

// Writes one line to standard output and flushes it at once. Lines from different threads
// never interleave.
void print_line(std::string_view text);

}  // namespace tavro
