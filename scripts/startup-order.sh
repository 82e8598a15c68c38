#!/usr/bin/env bash
# Writes src/entry/startup-order.txt: the program's functions that its start runs, in the order
# they first ran, which optimised builds place together (cmake/ProgramLayout.cmake). Run it when
# the start has changed much; a list that has grown old still links, it only saves less memory.
#
# Usage: scripts/startup-order.sh [--add] [build dir, default build-rel] [seconds under valgrind, default 90]
#   The build dir holds an optimised build with src/entry/velk-tessaren. The two builds inline
#   differently and so run functions of other names: make the list from RelWithDebInfo (as
#   scripts/run.sh builds), then add a Release build's (as scripts/package.sh builds) with --add,
#   which keeps the list's names and appends the ones it lacks. Needs valgrind (apt-get install valgrind) and a display (runs itself
#   under xvfb-run when there is none). As root it takes a network namespace of its own, so the
#   ports the program takes back to their defaults are nobody else's.
#
# The program starts with a home, configuration and runtime folder of its own, runs its start under
# callgrind, answers GET /health a few times, and is ended; every function of the program that ran
# meanwhile is listed.
set -euo pipefail
cd "$(dirname "$0")/.."

# Read without shifting: the namespace and display steps below run the script again with its arguments.
add= args=("$@")
if [[ ${args[0]:-} == --add ]]; then add=1; args=("${args[@]:1}"); fi
build=${args[0]:-build-rel}
seconds=${args[1]:-90}
binary=$build/src/entry/velk-tessaren
[[ -x $binary ]] || { echo "no program at $binary (cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build $build --target velk-tessaren)" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "valgrind is not installed (apt-get install valgrind)" >&2; exit 2; }
if [[ $(id -u) == 0 && -z ${TD_STARTUP_ORDER_NETNS:-} ]]; then
  exec env TD_STARTUP_ORDER_NETNS=1 unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$@"
fi

source scripts/program-home.sh
program_home
trap 'kill -KILL -- -$pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$root"' EXIT

env "${program_env[@]}" setsid valgrind --tool=callgrind --demangle=no --compress-strings=no --compress-pos=no \
  "--callgrind-out-file=$root/callgrind.%p" "$binary" >"$root/valgrind.txt" 2>&1 &
pid=$!
sleep "$seconds"
kill -0 $pid 2>/dev/null || { echo "the program ended early:" >&2; tail -20 "$root/valgrind.txt" >&2; exit 1; }
# The program moves a drifted port back to its default when that is free, so the port it serves
# on is the one its log announces.
log=$root/config/tessaren-desktop/tessaren-desktop.log
control=$(grep -oP 'AI control API on http://127\.0\.0\.1:\K[0-9]+' "$log" | tail -1 || true)
[[ -n $control ]] || { echo "the control API did not start within $seconds s" >&2; exit 1; }
for _ in $(seq 50); do curl -fs -o /dev/null "http://127.0.0.1:$control/health" || true; done
sleep 5
callgrind_control -d $pid >/dev/null 2>&1
sleep 20  # the dump is written while the program runs on

# Functions of the program's own object ("ob=" names the object of the "fn=" lines after it), in
# the order they first appear. valgrind names code without a symbol by its address and the frames
# below main in brackets, and tells apart a function seen in two contexts by a suffix (an
# apostrophe and a number): the first are left out, the suffix is taken off.
awk -v binary="$(readlink -f "$binary")" '
  /^ob=/ { ours = (substr($0, 4) == binary) }
  /^fn=/ && ours {
    name = substr($0, 4)
    sub(/\047[0-9]+$/, "", name)
    if (name ~ /^(0x|\()/ || name in seen) next
    seen[name] = 1
    print name
  }
' "$root"/callgrind.$pid* > "$root/order.txt"
count=$(wc -l < "$root/order.txt")
(( count > 1000 )) || { echo "only $count functions were seen: is $binary the build's program?" >&2; exit 1; }
if [[ -n $add && -f src/entry/startup-order.txt ]]; then
  cat src/entry/startup-order.txt "$root/order.txt" | awk '!seen[$0]++' > "$root/merged.txt"
  mv "$root/merged.txt" "$root/order.txt"
fi
mv "$root/order.txt" src/entry/startup-order.txt
echo "src/entry/startup-order.txt: $count functions seen, $(wc -l < src/entry/startup-order.txt) listed"
