#!/usr/bin/env bash
# GET /health with keep-alive: the control server against nginx serving the same body with as
# many workers as the control server has threads (2), both on 127.0.0.1, measured with wrk.
#
# Usage: bench/health_throughput.sh [build dir] [seconds] [rounds]
#   build dir: a RelWithDebInfo build with bench_control_health (default: build-rel)
#   rounds: how many times the pair is measured, one right after the other (default 1); on a busy
#   machine the spread of the rounds' ratios shows how far one round can be trusted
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

measure() {   # name url pids...: prints the figures, sets rate, cpu and p99
    local name=$1 url=$2 before after out requests
    shift 2
    before=$(cpu_ticks "$@")
    out=$(wrk -t2 -c16 -d"${seconds}s" --latency "$url")
    after=$(cpu_ticks "$@")
    requests=$(sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' <<<"$out")
    rate=$(sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p' <<<"$out")
    p99=$(sed -n 's/^ *99% *\(.*\)$/\1/p' <<<"$out")
    echo "== $name"
    grep -E 'Requests/sec|^ +(50|90|99)%' <<<"$out"
    # CPU time per answer tells the two apart even on a busy machine, where requests/s follow the load.
    cpu=$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v n="$requests" \
        'BEGIN { if (n > 0) printf "%.1f", t * 1e6 / hz / n; else print 0 }')
    echo "CPU per request: $cpu us"
}
nginx_workers=$(pgrep -P "$(cat "$work/nginx.pid")")
for round in $(seq "$rounds"); do
    ((rounds > 1)) && echo "-- round $round of $rounds"
    measure "control server (2 threads)" "http://127.0.0.1:$port/health" "$server_pid"
    ours_rate=$rate ours_cpu=$cpu ours_p99=$p99
    # shellcheck disable=SC2086
    measure "nginx (2 workers, same body)" "http://127.0.0.1:$nginx_port/health" $nginx_workers
    awk -v a="$ours_rate" -v b="$rate" -v c="$ours_cpu" -v d="$cpu" -v p="$ours_p99" -v q="$p99" \
        'BEGIN { printf "control/nginx: requests/s %.2f, CPU per request %.2f (p99 %s against %s)\n", a / b, c / d, p, q }'
done
