#!/bin/sh
# Runs a test command as own-loopback.sh does (a network namespace of its own with only its
# loopback up), and in a mount namespace of its own where /etc/resolv.conf names a resolver on
# 127.0.0.1 only: a test may answer there itself (tests/support/stand_in_dns.h) and say what a name
# resolves to, and when it does not, names that are not in /etc/hosts fail at once. Needs the
# right to create the namespaces (root); the host's own resolv.conf is never touched.
set -eu
exec unshare --net --mount --propagation private -- sh -c '
  ip link set lo up
  mount --bind "$0" /etc/resolv.conf
  exec "$@"' "$(dirname "$0")/loopback-resolv.conf" "$@"
