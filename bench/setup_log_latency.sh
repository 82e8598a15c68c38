#!/bin/bash
# How long a set-up step's log line takes from the step's log call to the set-up page: the test
# program (app_runner) runs a step body that logs 300 lines 5 ms apart, each carrying its Unix
# time; the fixture page in the "td" window measures each arrival and reports the median and the
# 99th percentile. Needs a display (runs itself under xvfb-run when there is none).
# Usage: bench/setup_log_latency.sh [build dir]   (default build-tests)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build-tests}" && pwd)
if [ -z "${DISPLAY:-}" ]; then exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$build"; fi
work=$(mktemp -d)
trap 'kill $server_pid $app_pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/config/tessaren-desktop" "$work/data" "$work/run"
chmod 700 "$work/run" "$work/config/tessaren-desktop"
cp "$src/tests/fixtures/setup-page/"* "$work/"
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
printf '{"code_server": %s, "proxy": %s, "control": %s, "cdp": %s, "hostname": "127.0.0.1"}' \
  "$(port)" "$(port)" "$(port)" "$(port)" > "$work/config/tessaren-desktop/ports.json"
web=$(port)
python3 -m http.server "$web" --bind 127.0.0.1 --directory "$work" > "$work/server.log" 2>&1 &
server_pid=$!
HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run" \
  APPDATA="$work/config" LOCALAPPDATA="$work/data" TD_LOG_PATH="$work/td.log" TD_TEST_STEP_BODY=latency \
  TD_DEV_SHELL="http://127.0.0.1:$web/index.html?mode=latency" \
  "$build/tests/app/app_runner" > "$work/app.out" 2>&1 &
app_pid=$!
for _ in $(seq 1 600); do
  if grep -q 'GET /report?latency' "$work/server.log"; then break; fi
  sleep 0.1
done
line=$(grep -o 'GET /report?latency[^ ]*' "$work/server.log" || true)
if [ -z "$line" ]; then echo "no result; the program's log is in $work/td.log" >&2; exit 1; fi
python3 -c 'import sys, urllib.parse; print(urllib.parse.unquote(sys.argv[1]).split("|", 1)[1])' "$line"
