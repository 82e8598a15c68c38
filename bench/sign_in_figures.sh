#!/usr/bin/env bash
# Time from the main window's first navigation to the main page shown (title "Tessaren") with a
# saved session and the cloud stand-in, over five starts; prints each and the median.
# Usage: bench/sign_in_figures.sh [path/to/velk-tessaren] (default: build-rel's binary).
set -euo pipefail
cd "$(dirname "$0")/.."

binary=${1:-build-rel/src/entry/velk-tessaren}
[[ -x $binary ]] || { echo "no program at $binary" >&2; exit 2; }
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$@"
fi

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ms_of() { IFS=':.' read -r h m s f <<<"$1"; echo $(( (10#$h * 3600 + 10#$m * 60 + 10#$s) * 1000 + 10#$f )); }

results=()
for run in 1 2 3 4 5; do
  root=$(mktemp -d)
  mkdir -p "$root"/{home,config/tessaren-desktop,data,run}
  chmod 700 "$root/run" "$root/config/tessaren-desktop"
  cfg=$root/config/tessaren-desktop
  printf '{"code_server": %s, "proxy": %s, "control": %s, "cdp": %s, "hostname": "127.0.0.1"}' \
    "$(free_port)" "$(free_port)" "$(free_port)" "$(free_port)" > "$cfg/ports.json"
  python3 tests/standins/cloud/fake_cloud.py "$root/cloud-port" >/dev/null 2>&1 &
  cloud_pid=$!
  until [[ -f $root/cloud-port ]]; do sleep 0.02; done
  cloud="http://127.0.0.1:$(cat "$root/cloud-port")"
  curl -fs -o /dev/null -X POST -H 'Content-Type: application/json' -d '{"token":"S1"}' "$cloud/_test/session"
  printf '{"api_base": "%s"}' "$cloud" > "$cfg/cloud.json"
  printf 'S1' > "$cfg/tessaren-session.txt"
  HOME=$root/home XDG_CONFIG_HOME=$root/config XDG_DATA_HOME=$root/data XDG_RUNTIME_DIR=$root/run \
    APPDATA=$root/config LOCALAPPDATA=$root/data TD_TEST_CLOUD_HTTP=1 setsid "$binary" >/dev/null 2>&1 &
  pid=$!
  log=$cfg/tessaren-desktop.log
  until [[ -f $log ]] && control=$(grep -oP 'AI control API on http://127\.0\.0\.1:\K[0-9]+' "$log" | tail -1) &&
        [[ -n $control ]]; do sleep 0.02; done
  until curl -fs -X POST -H 'Content-Type: application/json' -d '{"target":"shell","js":"document.title"}' \
        "http://127.0.0.1:$control/eval-in" | grep -q '"value":"Tessaren"'; do sleep 0.02; done
  shown=$(date +%H:%M:%S.%3N)
  created=$(grep -m1 -oP '^\S+(?= \[on-navigation\] ALL: tessaren-app://localhost/index.html)' "$log")
  results+=($(( $(ms_of "$shown") - $(ms_of "$created") )))
  echo "start $run: ${results[-1]} ms"
  kill -- -$pid 2>/dev/null || true
  kill $cloud_pid 2>/dev/null || true
  wait $pid $cloud_pid 2>/dev/null || true
  rm -rf "$root"
done
sorted=($(printf '%s\n' "${results[@]}" | sort -n))
echo "window creation to main page shown, median of 5: ${sorted[2]} ms"
