// A QR code (ISO/IEC 18004) of a text, drawn as a PNG image.
#pragma once

#include <string>

namespace tavro {

// The PNG's bytes: black modules on white, 8 pixels a module, the standard 4-module quiet
// zone, error correction level M. Raises ValueError when the text does not fit any QR version,
// OSError when encoding or drawing fails otherwise.
std::string qr_png(const std::string& text);

}  // namespace tavro
