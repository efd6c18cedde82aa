#pragma once

namespace tavro {

// Seconds since the Unix epoch, with a fraction.
double now_seconds();

}  // namespace tavro
