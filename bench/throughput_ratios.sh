#!/usr/bin/env bash
# The three throughput ratios against nginx from one run, each pair measured one right after the
# other: the control server's keep-alive GET /health against nginx with as many workers as the
# server has threads (health_throughput.sh), HTTP through /proxy/<port>/ against nginx's
# proxy_pass, and WebSocket round trips through our relay against nginx's WebSocket proxy
# (bench_proxy; the median of five repeats, each over new connections, with round trips through
# the three taken in turn). Every round prints its own ratios, so the spread shows on a busy machine.
#
# Usage: bench/throughput_ratios.sh [build dir] [seconds per wrk run] [rounds]
#   defaults: build-rel, 10, 3
# Needs: bench_control_health and bench_proxy built in the build dir, wrk and nginx on PATH.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-rel}
seconds=${2:-10}
rounds=${3:-3}
for program in bench_control_health bench_proxy; do
  [[ -x $build/bench/$program ]] || { echo "no $build/bench/$program (cmake --build $build --target $program)" >&2; exit 1; }
done

log=$(mktemp)
trap 'rm -f "$log"' EXIT

echo "### control server against nginx: GET /health, keep-alive"
bench/health_throughput.sh "$build" "$seconds" "$rounds" | tee -a "$log"
for round in $(seq "$rounds"); do
  echo "### proxy against nginx, round $round of $rounds"
  "$build/bench/bench_proxy" "$seconds" 3000 5 | tee -a "$log"
done

echo "### ratios, one line per round (1.00: as nginx; health CPU: lower is better, relay: lower is better)"
awk '
  /^control\/nginx:/ { gsub(",", ""); health[++h] = sprintf("health requests/s %s, CPU per request %s", $3, $7) }
  /ratio ours\/nginx proxy:/ { proxy[++p] = $NF }
  / 64 B  over [0-9]+ repeats: ratio median/ { small[++s] = $8 }
  / 16384 B  over [0-9]+ repeats: ratio median/ { large[++l] = $8 }
  END {
    for (i = 1; i <= h || i <= p; ++i)
      printf "round %d: %s; proxy/proxy_pass requests/s %s; relay/nginx median 64 B %s, 16 KiB %s\n",
             i, health[i], proxy[i], small[i], large[i]
  }' "$log"
