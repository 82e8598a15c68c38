#!/usr/bin/env bash
# Runs a test command on an X display of its own: a test that types with real keys needs the focus
# of its display, which it would share with every other test on the run's common display. Xvfb
# chooses a free display number itself (-displayfd), so parallel runs never race for one.
# TD_PRIVATE_SCREEN names another screen size (WIDTHxHEIGHTxDEPTH). -noreset: by default the
# server starts over whenever its last client leaves (a probe's xprop, say), and a program that
# connects at that moment fails with "Failed to open the display".
set -uo pipefail
dir=$(mktemp -d "${TMPDIR:-/tmp}/td-display-XXXXXX")
Xvfb -displayfd 1 -screen 0 "${TD_PRIVATE_SCREEN:-1280x800x24}" -nolisten tcp -noreset >"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
cleanup() {
  kill "$xvfb" 2>/dev/null
  wait "$xvfb" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
for _ in $(seq 200); do
  [ -s "$dir/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.05
done
number=$(head -n 1 "$dir/display" 2>/dev/null)
if [ -z "$number" ]; then
  echo "private-display.sh: Xvfb did not start:" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
DISPLAY=":$number" "$@"
