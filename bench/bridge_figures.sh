#!/usr/bin/env bash
# Figures of the bridge routes of the running program, on demand (not a test): GET /vb/health
# without a bridge app; then, with the stand-in bridge (tests/standins/velk-bridge) on 24680,
# POST /vb/verb against the same POST sent straight to the stand-in, and GET /vb/health against
# the stand-in's own GET /health (medians of 20, and their ratios). Runs in a network namespace of
# its own (needs root) so that the bridge's fixed ports and the beacon's are its own.
# Usage: bench/bridge_figures.sh [path/to/velk-tessaren] (default: build-tests' binary).
set -euo pipefail
cd "$(dirname "$0")/.."

binary=${1:-build-tests/src/entry/velk-tessaren}
[[ -x $binary ]] || { echo "no program at $binary" >&2; exit 2; }
if [[ -z ${TD_BRIDGE_FIGURES_NS:-} ]]; then
  exec env TD_BRIDGE_FIGURES_NS=1 unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$@"
fi

root=$(mktemp -d)
trap 'kill -- -$pid 2>/dev/null || true; kill $bridge 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$root"' EXIT
mkdir -p "$root"/{home,config/tessaren-desktop,data,run}
chmod 700 "$root/run" "$root/config/tessaren-desktop"
HOME=$root/home XDG_CONFIG_HOME=$root/config XDG_DATA_HOME=$root/data XDG_RUNTIME_DIR=$root/run \
  APPDATA=$root/config LOCALAPPDATA=$root/data TD_LOG_PATH=$root/td.log TESSAREN_WSL_HELPER=/bin/false \
  TD_TEST_LAUNCH_RESUME_MS=3600000 setsid "$binary" >/dev/null 2>&1 &
pid=$!
log=$root/config/tessaren-desktop/tessaren-desktop.log
until [[ -f $log ]] && control=$(grep -oP 'AI control API on http://127\.0\.0\.1:\K[0-9]+' "$log" | tail -1) &&
      [[ -n $control ]] && curl -fs -o /dev/null "http://127.0.0.1:$control/health"; do
  kill -0 $pid 2>/dev/null || { echo "the program ended before its control API answered" >&2; exit 1; }
  sleep 0.02
done
sleep 2

# The median of 20 requests in milliseconds: median_ms METHOD URL [BODY]
median_ms() {
  local method=$1 url=$2 body=${3:-}
  for _ in $(seq 20); do
    if [[ -n $body ]]; then
      curl -s -o /dev/null -w '%{time_total}\n' -X "$method" -H 'Content-Type: application/json' \
        -H 'X-Velk-Caller-Delegate: tessaren' -d "$body" "$url"
    else
      curl -s -o /dev/null -w '%{time_total}\n' -X "$method" "$url"
    fi
  done | sort -n | awk '{ v[NR] = $1 } END { printf "%.2f", (v[10] + v[11]) / 2 * 1000 }'
}

api=http://127.0.0.1:$control
printf 'GET /vb/health without a bridge app: %s ms\n' "$(median_ms GET "$api/vb/health")"

python3 tests/standins/velk-bridge/velk_bridge_standin.py --port 24680 --log "$root/bridge.jsonl" >/dev/null &
bridge=$!
until curl -fs -o /dev/null http://127.0.0.1:24680/health; do sleep 0.02; done

verb='{"command":"settings_get","args":{}}'
direct='{"app":"desktop","args":{},"command":"settings_get"}'
routed=$(median_ms POST "$api/vb/verb" "$verb")
straight=$(median_ms POST http://127.0.0.1:24680/command "$direct")
printf 'POST /vb/verb: %s ms; POST /command to the bridge: %s ms; ratio %.1f\n' "$routed" "$straight" \
  "$(echo "$routed / $straight" | bc -l)"
report=$(median_ms GET "$api/vb/health")
own=$(median_ms GET http://127.0.0.1:24680/health)
printf "GET /vb/health: %s ms; the bridge's GET /health: %s ms; ratio %.1f\n" "$report" "$own" \
  "$(echo "$report / $own" | bc -l)"
