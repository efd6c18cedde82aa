#!/usr/bin/env bash
# Compiles src/platform/window_cocoa.mm as Objective-C++ in syntax-only mode with clang, against
# GNUstep's AppKit and Foundation headers and the WebKit declarations beside this script. It
# catches typos, misspelled selectors and type errors in the window's AppKit and WebKit code on a
# machine without Apple's SDK. It is not a run: nothing is linked or executed. clang is told to
# target Apple's runtime (instance variables in @implementation, as the Mac build has them), but
# ARC's ownership rules are not applied: Debian's GNUstep is built on GCC's runtime, whose headers
# do not compile under ARC. Where GNUstep's AppKit differs from Apple's, Apple's documentation
# decides (gnustep_gaps.h).
#
# Then it breaks the file on purpose in a few typical ways and expects each broken copy to be
# refused, so that a check that lets everything through shows up as a failure.
#   check_window_cocoa.sh [window_cocoa.mm]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source_file="${1:-$root/src/platform/window_cocoa.mm}"

need() { echo "check_window_cocoa: $1 — scripts/bootstrap installs it" >&2; exit 1; }
command -v clang++ > /dev/null || need "clang++ is missing (Debian package clang)"
command -v gnustep-config > /dev/null || need "gnustep-config is missing (Debian package gnustep-make)"
gnustep_headers=$(gnustep-config --variable=GNUSTEP_SYSTEM_HEADERS)
[ -f "$gnustep_headers/AppKit/AppKit.h" ] ||
  need "GNUstep's AppKit headers are missing (Debian package libgnustep-gui-dev)"
gcc_include=$(gcc -print-file-name=include)
[ -f "$gcc_include/objc/objc.h" ] || need "GCC's Objective-C runtime headers are missing (libobjc)"

# The compiler flags GNUstep gives Objective-C code, defines only; headers as system headers so
# that only the window's own code is held to -Werror.
defines=()
for flag in $(gnustep-config --objc-flags); do
  case "$flag" in -D*) defines+=("$flag") ;; esac
done

compile() {
  clang++ -std=c++20 -x objective-c++ -fsyntax-only -fblocks -fobjc-runtime=macosx-11.0 \
    "${defines[@]}" -include "$here/gnustep_gaps.h" \
    -isystem "$here" -isystem "$gnustep_headers" -isystem "$gcc_include" -I "$root/src" \
    -Wall -Wextra -Werror -Wno-unused-parameter -Werror=objc-method-access \
    -Werror=incomplete-implementation -Werror=protocol "$1"
}

compile "$source_file"
echo "check_window_cocoa: $(basename "$source_file") compiles"

# Each mutation: a sed expression that must change the file, and the fault it stands for.
mutations=(
  's/addScriptMessageHandlerWithReply:controller/addScriptMessageHandler:controller/|a selector WebKit does not have'
  's/\[window setTitle:title\]/[window setTitle:config.title]/|a C++ text where AppKit takes an NSString'
  's/didReceiveScriptMessage:(WKScriptMessage\*)message/didReceiveScriptMessage:(NSString*)message/|a protocol method with the wrong signature'
  's/\[panel setCanChooseDirectories:YES\]/[panel setCanChooseFolders:YES]/|a misspelled AppKit method'
  's/WKNavigationActionPolicyCancel/WKNavigationPolicyCancel/|an unknown constant'
)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for m in "${mutations[@]}"; do
  expr="${m%%|*}"
  fault="${m#*|}"
  broken="$work/window_cocoa.mm"
  sed "$expr" "$source_file" > "$broken"
  if cmp -s "$broken" "$source_file"; then
    echo "check_window_cocoa: the mutation for $fault no longer applies: $expr" >&2
    exit 1
  fi
  if compile "$broken" > "$work/out" 2>&1; then
    echo "check_window_cocoa: $fault went through the check: $expr" >&2
    exit 1
  fi
  echo "check_window_cocoa: refused $fault"
done
