#!/bin/sh
# Runs the needrestart tests of $1 (test_syscare) as an unprivileged user (needrestart lists the
# processes of the user who runs it), with a folder of that user's own outside the paths
# needrestart ignores (/tmp among them), inside the build tree.
set -eu
dir=$(mktemp -d "$2/td-needrestart-XXXXXX")
trap 'rm -rf "$dir"' EXIT
chown 65534:65534 "$dir"
chmod 755 "$dir"
TD_NEEDRESTART_DIR=$dir HOME=$dir setpriv --reuid=65534 --regid=65534 --clear-groups "$1" --gtest_filter='RealNeedrestart.*'
