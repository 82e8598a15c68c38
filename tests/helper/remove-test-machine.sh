#!/bin/bash
# Removes the workspace machine the helper tests imported, never a Velk-Workspace of the host's
# own (only a tree carrying the test image's marker is the tests'). It holds the host's machine
# lock (tests/support/machine_lock.h) so that no other test run is using the machine meanwhile.
set -u
helper=$1
tree=/var/lib/machines/Velk-Workspace
[[ $(id -u) -eq 0 ]] || exit 0
exec 9>>/run/tessaren-test-machine.lock
flock 9
[[ -f $tree/etc/tessaren-test-image ]] || exit 0
exec "$helper" --unregister Velk-Workspace
