#!/usr/bin/env bash
# GET /health with keep-alive: the control server against nginx serving the same body with as
# many workers as the control server has threads (2), both on 127.0.0.1, measured with wrk.
#
# Usage: bench/health_throughput.sh [build dir] [seconds] [rounds]
#   build dir: a RelWithDebInfo build with bench_control_health (default: build-rel)
#   rounds: how many times the pair is measured (default 1), each server twice for half the time,
#   in turn; on a busy machine the spread of the rounds' ratios shows how far one round can be trusted
# Needs: apt-get install nginx-light wrk. Run on demand; it is not a test.
set -euo pipefail

build=${1:-build-rel}
seconds=${2:-10}
rounds=${3:-1}
bench=$build/bench/bench_control_health
[[ -x $bench ]] || { echo "no $bench: cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build $build --target bench_control_health" >&2; exit 1; }
command -v wrk >/dev/null && command -v nginx >/dev/null || { echo "needs wrk and nginx (apt-get install nginx-light wrk)" >&2; exit 1; }

work=$(mktemp -d)
server_pid= nginx_conf=
cleanup() {
    [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    [[ -n $nginx_conf ]] && nginx -c "$nginx_conf" -s stop 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

"$bench" serve >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do
    grep -q '^port ' "$work/server.out" 2>/dev/null && break
    sleep 0.1
done
port=$(sed -n 's/^port //p' "$work/server.out")
[[ -n $port ]] || { echo "the control server did not start" >&2; cat "$work/server.err" >&2; exit 1; }

curl -s "http://127.0.0.1:$port/health" >"$work/health.json"
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx"
nginx_conf=$work/nginx.conf
cat >"$nginx_conf" <<EOF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $work/nginx;
    proxy_temp_path $work/nginx;
    fastcgi_temp_path $work/nginx;
    uwsgi_temp_path $work/nginx;
    scgi_temp_path $work/nginx;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:$nginx_port;
        location = /health { default_type application/json; alias $work/health.json; }
    }
}
EOF
nginx -c "$nginx_conf"
sleep 0.5

cpu_ticks() {   # pids...: their user and system time together, in clock ticks
    local total=0 pid stat
    for pid in "$@"; do
        stat=$(<"/proc/$pid/stat")
        stat=${stat##*) }
        # shellcheck disable=SC2086
        set -- $stat
        total=$((total + ${12} + ${13}))
    done
    echo "$total"
}

measure() {   # name url pids...: one run of half the time; prints its figures, sets rate, ticks, requests, p99
    local name=$1 url=$2 before after out
    shift 2
    before=$(cpu_ticks "$@")
    out=$(wrk -t2 -c16 -d"${half}s" --latency "$url")
    after=$(cpu_ticks "$@")
    ticks=$((after - before))
    requests=$(sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' <<<"$out")
    rate=$(sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p' <<<"$out")
    p99=$(sed -n 's/^ *99% *\(.*\)$/\1/p' <<<"$out")
    echo "== $name"
    grep -E 'Requests/sec|^ +(50|90|99)%' <<<"$out"
    echo "CPU per request: $(per_request "$ticks" "$requests") us"
}

per_request() {   # ticks requests: CPU microseconds per request
    awk -v t="$1" -v hz="$(getconf CLK_TCK)" -v n="$2" 'BEGIN { if (n > 0) printf "%.1f", t * 1e6 / hz / n; else print 0 }'
}

# Each round runs the two servers for half the time twice, in the order ours, nginx, nginx, ours,
# so that what else the machine does, and the warm-up after the round before, fall on both alike.
half=$(( seconds > 1 ? seconds / 2 : 1 ))
nginx_workers=$(pgrep -P "$(cat "$work/nginx.pid")")
for round in $(seq "$rounds"); do
    ((rounds > 1)) && echo "-- round $round of $rounds"
    declare -A sum_rate=() sum_ticks=() sum_requests=() p99s=()
    for who in ours nginx nginx ours; do
        if [[ $who == ours ]]; then
            measure "control server (2 threads)" "http://127.0.0.1:$port/health" "$server_pid"
        else
            # shellcheck disable=SC2086
            measure "nginx (2 workers, same body)" "http://127.0.0.1:$nginx_port/health" $nginx_workers
        fi
        sum_rate[$who]=$(awk -v a="${sum_rate[$who]:-0}" -v b="$rate" 'BEGIN { print a + b }')
        sum_ticks[$who]=$(( ${sum_ticks[$who]:-0} + ticks ))
        sum_requests[$who]=$(( ${sum_requests[$who]:-0} + requests ))
        p99s[$who]="${p99s[$who]:+${p99s[$who]}, }$p99"
    done
    # CPU time per answer tells the two apart even on a busy machine, where requests/s follow the load.
    awk -v a="${sum_rate[ours]}" -v b="${sum_rate[nginx]}" -v c="$(per_request "${sum_ticks[ours]}" "${sum_requests[ours]}")" \
        -v d="$(per_request "${sum_ticks[nginx]}" "${sum_requests[nginx]}")" -v p="${p99s[ours]}" -v q="${p99s[nginx]}" \
        'BEGIN { printf "control/nginx: requests/s %.2f, CPU per request %.2f (%s us against %s us; p99 %s against %s)\n", a / b, c / d, c, d, p, q }'
done
