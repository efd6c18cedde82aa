#!/usr/bin/env bash
# The window under a virtual X display: tavro-control loads the page, the page calls
# get_bootstrap and reports the version back through debug_log (two bridge round trips through
# WebKit), and SIGTERM closes the window the ordinary way.
set -euo pipefail
app="$1"
work=$(mktemp -d)
xvfb_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill -KILL "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 1 -screen 0 1280x900x24 -nolisten tcp > "$work/display" 2> "$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"

mkdir -p "$work/home"
# WebKit's sandbox needs user namespaces, which containers running as root often lack.
HOME="$work/home" WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LIBGL_ALWAYS_SOFTWARE=1 \
  "$app" > "$work/out" 2> "$work/err" &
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

kill -TERM "$app_pid"
for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$app_pid" 2>/dev/null; then echo "the window did not close on SIGTERM"; exit 1; fi
wait "$app_pid" && status=0 || status=$?
app_pid=""
[ "$status" = 0 ] || { echo "tavro-control exited $status"; tail -n 40 "$work/err"; exit 1; }
echo "window smoke: ok"
