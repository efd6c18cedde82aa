// The user's home folder and "~" expansion.
#pragma once

#include <string>

namespace tavro {

// $HOME, or the account's home folder when HOME is unset.
std::string home_dir();

// "~" alone or "~/…" → home folder; "~name" or "~name/…" → that account's home folder when the
// account exists; any other text unchanged.
std::string expand_home(const std::string& text);

}  // namespace tavro
