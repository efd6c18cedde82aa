#!/usr/bin/env bash
# Compiles the profile reader in syntax-only mode against libplist 2.7's prototypes (the header
# beside this script), as a Mac with Homebrew's libplist builds it, with every warning an error
# (a deprecated call among them, unless the code says why it keeps one). Then it compiles it again claiming the old 2.2 interface
# against the same header and expects that to be refused, so a check that lets everything
# through shows up as a failure.
#   check_newer_plist.sh COMPILER [INCLUDE_DIR…]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
compiler=$1
shift
includes=()
for dir in "$@"; do includes+=(-isystem "$dir"); done

compile() {
  "$compiler" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -DTAVRO_PLIST_VERSION="$1" \
    -isystem "$here" "${includes[@]}" -I "$root/src" "$root/src/signing/signing.cpp"
}

compile 20700
echo "check_newer_plist: signing.cpp compiles against libplist 2.7's interface"
if compile 20200 2> /dev/null; then
  echo "check_newer_plist: the 2.2 calls compiled against the 2.7 header; the check proves nothing" >&2
  exit 1
fi
echo "check_newer_plist: the 2.2 calls are refused against it, as they must be"
