#!/usr/bin/env bash
# Figures of the running program, on demand (not a test): time from start until the control API
# answers, GET /health throughput and latency with keep-alive (wrk), and the process's private
# memory. Usage: bench/app_figures.sh [path/to/velk-tessaren] (default: build-rel's binary).
# Needs wrk (apt-get install wrk) and a display (runs itself under xvfb-run when there is none).
set -euo pipefail
cd "$(dirname "$0")/.."

binary=${1:-build-rel/src/entry/velk-tessaren}
[[ -x $binary ]] || { echo "no program at $binary (build it: cmake -B build-rel -DCMAKE_BUILD_TYPE=RelWithDebInfo)" >&2; exit 2; }
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 2; }
source scripts/program-home.sh
program_netns "$0" "$@"
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$@"
fi

program_home
trap 'kill -- -$pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$root"' EXIT

start=$(date +%s.%N)
env "${program_env[@]}" setsid "$binary" >/dev/null 2>&1 &
pid=$!
# The program moves a drifted port back to its default when that is free, so the port it
# serves on is the one its log announces.
log=$root/config/tessaren-desktop/tessaren-desktop.log
until [[ -f $log ]] && control=$(grep -oP 'AI control API on http://127\.0\.0\.1:\K[0-9]+' "$log" | tail -1) &&
      [[ -n $control ]] && curl -fs -o /dev/null "http://127.0.0.1:$control/health"; do
  kill -0 $pid 2>/dev/null || { echo "the program ended before its control API answered" >&2; exit 1; }
  sleep 0.02
done
ready=$(date +%s.%N)
printf 'start to control API answering: %.0f ms\n' "$(echo "($ready - $start) * 1000" | bc -l)"

sleep 3  # let the window and its web process settle before reading memory
wrk -t2 -c16 -d10s --latency "http://127.0.0.1:$control/health" | grep -E 'Requests/sec|Latency|  50%|  99%'
awk '/^Private_(Clean|Dirty)/ {kb += $2} END {printf "private memory: %.1f MiB\n", kb / 1024}' /proc/$pid/smaps_rollup
