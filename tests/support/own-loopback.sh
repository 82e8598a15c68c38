#!/bin/sh
# Runs a test command in a network namespace of its own, with only its loopback up. The program
# reclaims its default ports (47083-47085), binds fixed ones (the direct API, the bridge's beacon,
# the discovery list) and looks for the editor extension on 8821-8825, all on 127.0.0.1: two runs
# of it on one loopback take each other's ports. Each run gets its own 127.0.0.1 instead; the display
# is still reached through its socket file. Needs the right to create a network namespace (root).
set -eu
exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' own-loopback "$@"
