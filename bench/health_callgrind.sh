#!/usr/bin/env bash
# Instructions per keep-alive GET /health in the control server, counted by callgrind: a figure
# that, unlike requests per second, does not move with the machine's load. The server runs under
# valgrind; after a warm-up the counters are zeroed, `requests` requests go over one kept-alive
# connection, and the count is dumped and divided by them (both server threads, kernel excluded).
#
# Usage: bench/health_callgrind.sh [build dir] [requests]
#   build dir: a RelWithDebInfo build with bench_control_health (default: build-rel)
# Needs valgrind (apt-get install valgrind). Run on demand; it is not a test.
set -euo pipefail

build=${1:-build-rel}
requests=${2:-2000}
bench=$build/bench/bench_control_health
[[ -x $bench ]] || { echo "no $bench (cmake --build $build --target bench_control_health)" >&2; exit 1; }
command -v valgrind >/dev/null && command -v callgrind_control >/dev/null ||
  { echo "needs valgrind (apt-get install valgrind)" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" --dump-instr=no \
  "$bench" serve >"$work/server.out" 2>"$work/valgrind.err" &
server_pid=$!
for _ in $(seq 600); do
  grep -q '^port ' "$work/server.out" 2>/dev/null && break
  sleep 0.1
done
port=$(sed -n 's/^port //p' "$work/server.out")
[[ -n $port ]] || { echo "the control server did not start" >&2; cat "$work/valgrind.err" >&2; exit 1; }

# Sends `count` GET /health over one connection, each read to its end before the next.
keep_alive() {
  python3 - "$port" "$1" <<'EOF'
import socket, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
request = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
data = b""
for _ in range(count):
    s.sendall(request)
    while b"\r\n\r\n" not in data:
        data += s.recv(65536)
    head, _, data = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        sys.exit("answer: " + head.split(b"\r\n")[0].decode())
    length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n") if line.lower().startswith(b"content-length:"))
    while len(data) < length:
        data += s.recv(65536)
    data = data[length:]
s.close()
EOF
}

keep_alive 200  # the first requests fill caches and build the answer once
callgrind_control -z "$server_pid" >/dev/null 2>&1
keep_alive "$requests"
callgrind_control -d "$server_pid" >/dev/null 2>&1
# The dump is written beside the given name, numbered; its "summary:" line holds the count.
for _ in $(seq 100); do
  dump=$(ls "$work"/callgrind.out.* 2>/dev/null | head -1)
  [[ -n $dump ]] && grep -q '^summary:\|^totals:' "$dump" && break
  sleep 0.1
done
total=$(awk '/^(summary|totals):/ {print $2; exit}' "$dump")
awk -v t="$total" -v n="$requests" 'BEGIN { printf "control server GET /health keep-alive: %.0f instructions per request (%d requests)\n", t / n, n }'
if [[ -n ${TD_BENCH_CALLGRIND_OUT:-} ]]; then cp "$dump" "$TD_BENCH_CALLGRIND_OUT"; fi
if [[ -n ${TD_BENCH_CALLGRIND_TOP:-} ]]; then
  callgrind_annotate --inclusive=yes "$dump" 2>/dev/null | head -n "$TD_BENCH_CALLGRIND_TOP"
fi
