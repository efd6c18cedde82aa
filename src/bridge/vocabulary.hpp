// The page's vocabulary module (src/ui/js/shared/vocabulary.js): every state and kind the program
// and the page share, written from the subsystems' own tables so the page can only name what the
// program sends; and the rig's facts the page shows (ports, tool scripts, preview rates, the
// launch time limit, run titles), from the one constant or table that holds each. tavro-vocabulary
// writes it; a test checks the file in the tree is current.
#pragma once

#include <string>

namespace tavro {

// The whole module text.
std::string vocabulary_module();

}  // namespace tavro
