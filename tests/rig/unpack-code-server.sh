#!/usr/bin/env bash
# Unpacks the test workspace's code-server package (tests/standins/workspace-image/
# build-code-server-deb.sh) once per machine, outside the work tree, so that the editor rig runs the
# same code-server on the host. The tree is kept beside the package cache, keyed by the package's
# file name; older trees are removed.
#
#   unpack-code-server.sh           unpack unless done; last line of output: the code-server folder
#   unpack-code-server.sh --build   the same, building the package first when it is not cached
#
# The folder holds lib/node and out/node/entry.js. Exit status 77: no package (and, with --build,
# none can be built here).
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The builder's cache key hashes the path it is invoked by: call it the way build-image.sh does.
builder=$(cd "$here/../standins/workspace-image" && pwd)/build-code-server-deb.sh
cache=${TESSAREN_TEST_CACHE:-/var/cache/tessaren-test}/code-server-host

deb=$("$builder" --print-path)
if [[ ! -f $deb ]]; then
    if [[ ${1:-} == --build ]]; then
        deb=$("$builder" | tail -n 1)
    else
        echo "unpack-code-server: no code-server package at $deb (scripts/test.sh builds it)" >&2
        exit 77
    fi
fi

name=$(basename "$deb" .deb)
tree=$cache/$name
folder=$tree/usr/lib/code-server
if [[ -f $tree/.unpacked ]]; then
    echo "$folder"
    exit 0
fi

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [[ ! -f $tree/.unpacked ]]; then    # not unpacked by a concurrent run meanwhile
    work=$(mktemp -d "$cache/.unpack.XXXXXX")
    trap 'rm -rf --one-file-system "$work"' EXIT
    dpkg-deb -x "$deb" "$work"
    [[ -x $work/usr/lib/code-server/lib/node && -f $work/usr/lib/code-server/out/node/entry.js ]] || {
        echo "unpack-code-server: $deb does not hold usr/lib/code-server/lib/node and out/node/entry.js" >&2
        exit 1
    }
    rm -rf --one-file-system "$tree"
    mv "$work" "$tree"
    trap - EXIT
    touch "$tree/.unpacked"
    for old in "$cache"/code-server_*; do
        [[ $old == "$tree" ]] || rm -rf --one-file-system "$old"
    done
fi
echo "$folder"
