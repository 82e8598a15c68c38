#!/usr/bin/env bash
# Installs what is missing, builds and runs every test. Usage: scripts/test.sh [ctest args...]
set -euo pipefail
cd "$(dirname "$0")/.."

# Stand-ins and the rig's editor run as the unprivileged user 65534 and read their programs from this
# checkout; a folder above it that only root may enter (a mktemp -d folder, say) would fail scores
# of tests with "Permission denied". Say so once instead.
if (( EUID == 0 )) && ! setpriv --reuid=65534 --regid=65534 --clear-groups -- test -r "$PWD/tests/standins/loopback-relay/relay.py"; then
  echo "scripts/test.sh: user 65534 cannot read $PWD; the tests' stand-ins run as that user. Put the checkout where every user may enter (chmod o+x on the folders above it)." >&2
  exit 1
fi

bash scripts/setup.sh

# A build of its own, without optimisation: that halves the compile time (Boost.Beast and Asio
# are heavy to optimise), and the tests wait on processes, sockets and web views, not on our code.
build=${TD_TEST_BUILD_DIR:-build-tests}
# The compiler cache keys on paths relative to the checkout's parent folder, so a fresh clone in
# another place (CI's, a second work tree) reuses what an earlier build of the same sources compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$PWD")} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
jobs=$(nproc)
# Most tests wait on processes, sockets and web views rather than compute, so a machine of few cores
# runs twice as many side by side as it has cores, one of one or two cores three times as many (two
# cores were 70 % busy with four job slots, 93-95 % with six); PROCESSORS and the resource locks of
# the tests that do compute (the editor rig, the web views) or share a port or the workspace machine
# keep those apart as before. CMake hears the figure: on so few job slots an editor rig takes half.
test_jobs=$(( jobs <= 2 ? jobs * 3 : jobs < 8 ? jobs * 2 : jobs ))
# Line tables only (-g1), compressed (-gz): full debug info made the tree about 15 GB, which left a CI
# machine short of the 8 GB the workspace tests' own disk check asks for; backtraces keep file and line.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -gz" "-DCMAKE_C_FLAGS_DEBUG=-g1 -gz" \
    "-DTD_TEST_JOBS=$test_jobs" >/dev/null
cmake --build "$build" -j "$jobs"

# The editor rig runs the test workspace's code-server on the host: its package is built unless
# cached and unpacked once, outside the tree. Status 77: it cannot be built here (the rig's tests
# then skip, or fail with CI set).
rig_status=0
bash tests/rig/unpack-code-server.sh --build >/dev/null || rig_status=$?
if (( rig_status != 0 && rig_status != 77 )); then
  echo "scripts/test.sh: could not prepare the editor rig's code-server (status $rig_status)" >&2
fi

# Web views, GTK and the GPU stack keep caches, settings and data in the user's folders (the mesa
# shader cache, WebKit's data named after the test program, dconf): the run gets XDG folders of its
# own in the build tree, emptied each time, so the tests leave the home folder as they found it.
xdg_root="$(cd "$build" && pwd -P)/test-xdg"
rm -rf -- "$xdg_root"
export XDG_CACHE_HOME="$xdg_root/cache" XDG_CONFIG_HOME="$xdg_root/config" XDG_DATA_HOME="$xdg_root/data" \
    XDG_STATE_HOME="$xdg_root/state"
mkdir -p -- "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME"

run=(ctest --test-dir "$build" --output-on-failure -j "$test_jobs" --timeout 600 "$@")
# Under Xvfb the only GL is Mesa's software rasteriser, which has crashed in a thread of the web
# views' GPU painting (a web process ended mid-test on a loaded machine): the tests' web views
# paint on the CPU, as they would on a desktop without a GPU.
export WEBKIT_SKIA_ENABLE_CPU_RENDERING=1
# Tests with windows need a display; give them a private one when none is set. -noreset: by default
# the server starts over whenever its last client leaves, and a window opened at that moment cannot
# connect.
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  xvfb-run -a -s "-screen 0 1280x800x24 -maxclients 2048 -noreset" "${run[@]}"
else
  "${run[@]}"
fi
