#!/usr/bin/env bash
# Installs what is missing, builds and starts Tessaren Desktop.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build=${TD_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target velk-tessaren

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "run: no DISPLAY or WAYLAND_DISPLAY; starting under xvfb-run (a virtual display)" >&2
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$build/src/entry/velk-tessaren" "$@"
fi
exec "$build/src/entry/velk-tessaren" "$@"
