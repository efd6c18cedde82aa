// Putting values into shell scripts. Every value the program writes into a script it runs with
// /bin/bash -c (setup fixes, the importer build, the update swap) goes through shell_quote, so
// a folder with blanks or quotes in it stays one word and never becomes shell syntax.
#pragma once

#include <string>
#include <string_view>

namespace tavro {

// One word for a POSIX shell: unchanged when made only of letters, digits and @%+=:,./_-;
// '' when empty; otherwise in single quotes, each single quote inside written as '"'"'.
std::string shell_quote(std::string_view value);

}  // namespace tavro
