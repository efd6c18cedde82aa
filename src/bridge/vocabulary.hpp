// The page's vocabulary module (src/ui/js/vocabulary.js): every state and kind the program and
// the page share, written from the subsystems' own tables so the page can only name what the
// program sends. tavro-vocabulary writes it; a test checks the file in the tree is current.
#pragma once

#include <string>

namespace tavro {

// The whole module text.
std::string vocabulary_module();

}  // namespace tavro
