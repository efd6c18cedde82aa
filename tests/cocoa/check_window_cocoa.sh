#!/usr/bin/env bash
# Compiles the macOS build's Objective-C++ files (src/platform/window_cocoa.mm, the window, and
# src/platform/activity_macos.mm, the system activity, and src/platform/notifier_macos.mm, the
# desktop notifications) in syntax-only mode with clang, against
# GNUstep's AppKit and Foundation headers and the WebKit declarations beside this script. It
# catches typos, misspelled selectors and type errors in their AppKit, Foundation and WebKit code
# on a machine without Apple's SDK. It is not a run: nothing is linked or executed. clang is told
# to target Apple's runtime (instance variables in @implementation, as the Mac build has them),
# but ARC's ownership rules are not applied: Debian's GNUstep is built on GCC's runtime, whose
# headers do not compile under ARC. Where GNUstep's AppKit differs from Apple's, Apple's
# documentation decides (gnustep_gaps.h).
#
# Then it breaks the files on purpose in a few typical ways and expects each broken copy to be
# refused, so that a check that lets everything through shows up as a failure.
#   check_window_cocoa.sh [folder holding window_cocoa.mm and activity_macos.mm]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
sources="${1:-$root/src/platform}"
files=(window_cocoa.mm activity_macos.mm notifier_macos.mm)
# The window's core, shared with the Linux window and compiled into the same Mac executable.
shared=(window_dispatcher.cpp page_files.cpp)

need() { echo "check_window_cocoa: $1 — scripts/bootstrap installs it" >&2; exit 1; }
command -v clang++ > /dev/null || need "clang++ is missing (Debian package clang)"
command -v gnustep-config > /dev/null || need "gnustep-config is missing (Debian package gnustep-make)"
gnustep_headers=$(gnustep-config --variable=GNUSTEP_SYSTEM_HEADERS)
[ -f "$gnustep_headers/AppKit/AppKit.h" ] ||
  need "GNUstep's AppKit headers are missing (Debian package libgnustep-gui-dev)"
gcc_include=$(gcc -print-file-name=include)
[ -f "$gcc_include/objc/objc.h" ] || need "GCC's Objective-C runtime headers are missing (libobjc)"

# The compiler flags GNUstep gives Objective-C code, defines only; headers as system headers so
# that only the files' own code is held to -Werror.
defines=()
for flag in $(gnustep-config --objc-flags); do
  case "$flag" in -D*) defines+=("$flag") ;; esac
done

# compile FILE [FLAG...]: the flags after the file go to clang too (an older SDK, say).
compile() {
  local file=$1
  shift
  clang++ -std=c++20 -x objective-c++ -fsyntax-only -fblocks -fobjc-runtime=macosx-11.0 \
    "${defines[@]}" "$@" -include "$here/gnustep_gaps.h" \
    -isystem "$here" -isystem "$gnustep_headers" -isystem "$gcc_include" -I "$root/src" \
    -Wall -Wextra -Werror -Wno-unused-parameter -Werror=objc-method-access \
    -Werror=incomplete-implementation -Werror=protocol "$file"
}

# Xcode 14 and older build against the macOS 13 SDK, which lacks what macOS 14 brought (gnustep_gaps.h
# declares it by the SDK's version). Under ARC, as the Mac build compiles, a selector that no
# header declares is an error even where @available keeps the call from older systems.
sdk13=(-D__MAC_OS_X_VERSION_MAX_ALLOWED=130300)

for file in "${files[@]}"; do
  compile "$sources/$file"
  echo "check_window_cocoa: $file compiles"
done
compile "$sources/window_cocoa.mm" "${sdk13[@]}"
echo "check_window_cocoa: window_cocoa.mm compiles against the macOS 13 SDK (Xcode 14)"
for file in "${shared[@]}"; do
  clang++ -std=c++20 -fsyntax-only -I "$root/src" -Wall -Wextra -Werror -Wno-unused-parameter \
    "$sources/$file"
  echo "check_window_cocoa: $file (the window's shared core) compiles"
done

# Each mutation: the file it breaks, a sed expression that must change it, the fault it stands
# for, and optionally the SDK it is compiled against (sdk13; the macOS 14 SDK when empty).
mutations=(
  'window_cocoa.mm|s/__MAC_OS_X_VERSION_MAX_ALLOWED >= 140000/1/|a macOS 14 call guarded only at run time, which Xcode 14 cannot compile|sdk13'
  'window_cocoa.mm|s/__MAC_OS_X_VERSION_MAX_ALLOWED >= 140000/__MAC_OS_X_VERSION_MAX_ALLOWED >= __MAC_14_0/|an SDK guard on a macro older SDKs lack, which then counts as 0|sdk13'
  'window_cocoa.mm|s/addScriptMessageHandlerWithReply:controller/addScriptMessageHandler:controller/|a selector WebKit does not have'
  'window_cocoa.mm|s/\[window setTitle:title\]/[window setTitle:config.title]/|a C++ text where AppKit takes an NSString'
  'window_cocoa.mm|s/didReceiveScriptMessage:(WKScriptMessage\*)message/didReceiveScriptMessage:(NSString*)message/|a protocol method with the wrong signature'
  'window_cocoa.mm|s/\[panel setCanChooseDirectories:YES\]/[panel setCanChooseFolders:YES]/|a misspelled AppKit method'
  'window_cocoa.mm|s/WKNavigationActionPolicyCancel/WKNavigationPolicyCancel/|an unknown constant'
  'window_cocoa.mm|s/^    didFailNavigation:(WKNavigation\*)navigation/    didFailNavigations:(WKNavigation*)navigation/|a misspelled navigation callback, which WebKit would never call'
  'window_cocoa.mm|s/loadHTMLString:error_page(message, background)/loadHTMLString:tavro::escape_markup(utf8_of(message))/|a C++ text where WebKit takes an NSString'
  'window_cocoa.mm|s/initWithDispatcher:dispatcher\]/initWithDispatcher:dispatcher.get()]/|a raw pointer where the scheme handler shares the dispatcher'
  'window_cocoa.mm|s/didReceiveData:\[NSData dataWithBytes:response.body.data()/didReceiveData:[NSData dataWithBytes:response.body/|a C++ text where Foundation takes bytes'
  'window_cocoa.mm|s/^- (BOOL)applicationSupportsSecureRestorableState:(NSApplication\*)app {/- (BOOL)applicationSupportsSecureRestorableStates:(NSApplication*)app {/|a misspelled application callback, which AppKit would never call'
  'activity_macos.mm|s/endActivity:g_activity/endActivities:g_activity/|a misspelled Foundation method'
  'notifier_macos.mm|s/didReceiveNotificationResponse:(UNNotificationResponse\*)response/didReceiveNotificationResponse:(UNNotification*)response/|a delegate method with the wrong signature'
  'notifier_macos.mm|s/addNotificationRequest:request withCompletionHandler/addNotification:request withCompletionHandler/|a misspelled UserNotifications method'
  'notifier_macos.mm|s/settings.authorizationStatus == UNAuthorizationStatusDenied/settings.authorizationStatus == UNAuthorizationDenied/|an unknown authorization status'
  'notifier_macos.mm|s/error.localizedDescription.UTF8String/error.localizedDescription/|an NSString where the refusal takes C text'
)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for m in "${mutations[@]}"; do
  IFS='|' read -r file expr fault sdk <<< "$m"
  flags=()
  [ "$sdk" != sdk13 ] || flags=("${sdk13[@]}")
  broken="$work/$file"
  sed "$expr" "$sources/$file" > "$broken"
  if cmp -s "$broken" "$sources/$file"; then
    echo "check_window_cocoa: the mutation of $file for $fault no longer applies: $expr" >&2
    exit 1
  fi
  if compile "$broken" ${flags[@]+"${flags[@]}"} > "$work/out" 2>&1; then
    echo "check_window_cocoa: $fault in $file went through the check: $expr" >&2
    exit 1
  fi
  echo "check_window_cocoa: refused $fault ($file)"
  rm "$broken"
done
