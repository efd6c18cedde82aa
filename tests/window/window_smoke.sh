#!/usr/bin/env bash
# The window on a display (run it under with_display.sh): tavro-control loads the page, the page
# calls get_bootstrap and reports the version back through debug_log (two bridge round trips
# through WebKit), the app leaves its launch marks for a pending update in its temporary folder
# (its process id, then the same once the page has called), and SIGTERM closes the window the
# ordinary way.
#   with_display.sh window_smoke.sh path/to/tavro-control
set -euo pipefail
app="$1"
work=$(mktemp -d)
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill -KILL "$app_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
[ -n "${DISPLAY:-}" ] || { echo "no display: run under with_display.sh"; exit 1; }

mkdir -p "$work/home" "$work/tmp"
# The marks' names, from the one place the app and the update's swap script take them.
marks_header="$(dirname "$0")/../../src/update/launch_marks.hpp"
mark_name() { sed -n "s/.*$1 = \"\(.*\)\";/\1/p" "$marks_header"; }
launch_mark="$work/tmp/$(mark_name LAUNCH_PID_FILE)"
window_mark="$work/tmp/$(mark_name WINDOW_UP_FILE)"
# WebKit's sandbox needs user namespaces, which containers running as root often lack.
HOME="$work/home" TMPDIR="$work/tmp" WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 \
  LIBGL_ALWAYS_SOFTWARE=1 "$app" > "$work/out" 2> "$work/err" &
app_pid=$!

ready=""
for _ in $(seq 600); do
  if grep -q '^page ready — Tavro Control [0-9]' "$work/out"; then ready=1; break; fi
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$ready" ]; then
  echo "the page never reported back"; echo "--- stdout"; cat "$work/out"; echo "--- stderr"; tail -n 40 "$work/err"
  exit 1
fi
grep '^page ready' "$work/out"
for mark in "$launch_mark" "$window_mark"; do
  [ "$(cat "$mark" 2> /dev/null)" = "$app_pid" ] ||
    { echo "no mark with the app's process id $app_pid at $mark"; ls -la "$work/tmp"; exit 1; }
done

kill -TERM "$app_pid"
for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$app_pid" 2>/dev/null; then echo "the window did not close on SIGTERM"; exit 1; fi
wait "$app_pid" && status=0 || status=$?
app_pid=""
[ "$status" = 0 ] || { echo "tavro-control exited $status"; tail -n 40 "$work/err"; exit 1; }
echo "window smoke: ok"
