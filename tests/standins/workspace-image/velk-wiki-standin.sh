#!/bin/bash
# Stand-in for the maker's package tool in the test workspace image. `pkg install velk/velk-snapreel`
# installs the screenshot-log viewer stand-in into ~/.local/bin; other packages install nothing and
# say so. While /etc/velk-wiki-fail exists every install fails, as with an unreachable registry.
set -u
standins=/usr/local/lib/velk-standins
if [[ ${1-} != pkg || ${2-} != install || -z ${3-} ]]; then
    echo "usage: velk-wiki pkg install <owner>/<package>" >&2
    exit 2
fi
if [[ -e /etc/velk-wiki-fail ]]; then
    echo "velk-wiki: registry unreachable" >&2
    exit 1
fi
case $3 in
    velk/velk-snapreel)
        mkdir -p "$HOME/.local/bin" &&
            install -m 0755 "$standins/velk-standin-server.py" "$HOME/.local/bin/velk-snapreel" &&
            echo "installed velk/velk-snapreel"
        ;;
    *)
        echo "installed $3 (nothing to do in the test image)"
        ;;
esac
