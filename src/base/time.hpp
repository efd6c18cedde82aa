#pragma once

#include <chrono>
#include <string>

namespace tavro {

// Seconds since the Unix epoch, with a fraction.
double now_seconds();

// A time limit in the user's words: whole minutes as minutes ("3 minutes", "1 minute"), any
// other length as seconds ("90 seconds").
std::string duration_words(std::chrono::seconds length);

}  // namespace tavro
