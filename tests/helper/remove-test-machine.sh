#!/bin/bash
# Removes the workspace machine the helper tests imported, never a Velk-Workspace of the host's
# own (only a tree carrying the test image's marker is the tests').
set -u
helper=$1
tree=/var/lib/machines/Velk-Workspace
[[ $(id -u) -eq 0 && -f $tree/etc/tessaren-test-image ]] || exit 0
exec "$helper" --unregister Velk-Workspace
