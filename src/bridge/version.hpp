#pragma once

namespace tavro {

// The one source of the program's version, X.Y.Z.
inline constexpr const char* VERSION = "1.0.1";
inline constexpr const char* APP_VERSION = VERSION;

}  // namespace tavro
