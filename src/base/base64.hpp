#pragma once

#include <string>
#include <string_view>

namespace tavro {

// Standard Base64. Characters outside the alphabet (line breaks, blanks) are skipped; text
// whose data does not come out in whole groups ("Incorrect padding") raises ValueError.
std::string base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

}  // namespace tavro
