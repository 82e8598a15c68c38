#!/bin/sh
# Runs the needrestart tests of $1 (test_syscare) as an unprivileged user (needrestart lists the
# processes of the user who runs it), with a folder of that user's own outside the paths
# needrestart ignores (/tmp among them), inside the build tree.
set -eu
# needrestart ignores libraries mapped from below these folders: a build tree there has nothing
# to show it.
case "$2" in
  /tmp/*|/var/tmp/*|/run/*)
    echo "real_needrestart.sh: needrestart ignores libraries under $2; nothing to test here" >&2
    exit 77 ;;
esac
dir=$(mktemp -d "$2/td-needrestart-XXXXXX")
trap 'rm -rf "$dir"' EXIT
chown 65534:65534 "$dir"
chmod 755 "$dir"
TD_NEEDRESTART_DIR=$dir HOME=$dir setpriv --reuid=65534 --regid=65534 --clear-groups "$1" --gtest_filter='RealNeedrestart.*'
