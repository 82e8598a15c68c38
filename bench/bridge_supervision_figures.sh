#!/usr/bin/env bash
# Figures of the bridge app's supervision in the running program, on demand (not a test): with the
# wiki stand-in publishing the stand-in AppImage (tests/standins/velk-bridge-appimage, built as
# vb_appimage_standin), the seconds from the keeper's "installing vb" line to the hidden start's
# bridge answering GET /health on 24680; then the keeper's check of the bridge (GET /vb/direct-api:
# the same port search and probe) against a bare GET /health of the stand-in (medians of 20, and
# their ratio). Runs in a network namespace of its own (needs root).
# Usage: bench/bridge_supervision_figures.sh [velk-tessaren] [vb_appimage_standin]
set -euo pipefail
cd "$(dirname "$0")/.."

binary=${1:-build-tests/src/entry/velk-tessaren}
appimage=${2:-build-tests/tests/bridge/vb_appimage_standin}
[[ -x $binary && -x $appimage ]] || { echo "no program at $binary or $appimage" >&2; exit 2; }
if [[ -z ${TD_BRIDGE_FIGURES_NS:-} ]]; then
  exec env TD_BRIDGE_FIGURES_NS=1 unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$@"
fi

root=$(mktemp -d)
cleanup() {
  kill -- -"${pid:-0}" 2>/dev/null || true
  kill "${wiki:-0}" 2>/dev/null || true
  for p in /proc/[0-9]*; do
    [[ $(readlink "$p/exe" 2>/dev/null) == "$root"/* ]] && kill -9 "${p#/proc/}" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
mkdir -p "$root"/{home,config/tessaren-desktop,data,run,wiki/root/files,wiki/root/vb}
chmod 700 "$root/run" "$root/config/tessaren-desktop"

# The wiki stand-in over https with an authority of its own.
(
  cd "$root/wiki"
  ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
  openssl req -x509 $ec -keyout ca.key -out ca.pem -days 2 -subj /CN=td-bench-ca 2>/dev/null
  openssl req $ec -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\n' > server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
    -extfile server.ext 2>/dev/null
)
cp "$appimage" "$root/wiki/root/files/vb.AppImage"
python3 tests/standins/wiki-service/wiki_service.py "$root/wiki/root" "$root/wiki/server.pem" \
  "$root/wiki/server.key" "$root/wiki/port" "$root/wiki/requests.log" &
wiki=$!
until [[ -s $root/wiki/port ]]; do sleep 0.02; done
base=https://127.0.0.1:$(cat "$root/wiki/port")
sha=$(sha256sum "$appimage" | cut -d' ' -f1)
size=$(stat -c %s "$appimage")
printf '{"version":"1.4.2","linux":{"installer_url":"%s/files/vb.AppImage","installer_sha256":"%s","installer_size":%s}}' \
  "$base" "$sha" "$size" > "$root/wiki/root/vb/version.json"

HOME=$root/home XDG_CONFIG_HOME=$root/config XDG_DATA_HOME=$root/data XDG_RUNTIME_DIR=$root/run \
  APPDATA=$root/config LOCALAPPDATA=$root/data TD_LOG_PATH=$root/td.log TESSAREN_WSL_HELPER=/bin/false \
  TD_TEST_LAUNCH_RESUME_MS=3600000 TD_VB_VERSION_JSON_URL=$base/vb/version.json \
  TD_TEST_CA_BUNDLE=$root/wiki/ca.pem setsid "$binary" >/dev/null 2>&1 &
pid=$!
log=$root/config/tessaren-desktop/tessaren-desktop.log
until [[ -f $log ]] && grep -q '\[vb-linux\] installing vb' "$log"; do
  kill -0 $pid 2>/dev/null || { echo "the program ended before the keeper installed" >&2; exit 1; }
  sleep 0.01
done
began=$(date +%s.%N)
until curl -fs -o /dev/null http://127.0.0.1:24680/health; do
  kill -0 $pid 2>/dev/null || { echo "the program ended before the bridge answered" >&2; exit 1; }
  sleep 0.01
done
answered=$(date +%s.%N)
printf 'install to the hidden start'"'"'s answering bridge: %.2f s\n' "$(echo "$answered - $began" | bc -l)"

median_ms() {
  for _ in $(seq 20); do curl -s -o /dev/null -w '%{time_total}\n' "$1"; done |
    sort -n | awk '{ v[NR] = $1 } END { printf "%.2f", (v[10] + v[11]) / 2 * 1000 }'
}
control=$(grep -oP 'AI control API on http://127\.0\.0\.1:\K[0-9]+' "$log" | tail -1)
check=$(median_ms "http://127.0.0.1:$control/vb/direct-api")
bare=$(median_ms http://127.0.0.1:24680/health)
printf "the keeper's check (GET /vb/direct-api): %s ms; the bridge's bare GET /health: %s ms; ratio %.1f\n" \
  "$check" "$bare" "$(echo "$check / $bare" | bc -l)"
