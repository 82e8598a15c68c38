#!/bin/sh
# Runs foreign_site.py in a network namespace of its own (start it under `unshare --net`), reached
# only over a veth link that the caller puts in here under the name td-site: a site on an address
# that is none of the caller's own, as a site elsewhere on the internet is.
# Usage: unshare --net -- outside_site.sh ADDRESS/PREFIX ROOT PORT_FILE REQUEST_LOG
set -eu
ip link set lo up
tries=0
until ip link show td-site >/dev/null 2>&1; do
  tries=$((tries + 1))
  if [ "$tries" -gt 600 ]; then
    echo "outside_site: the td-site link did not come within 30 s" >&2
    exit 3
  fi
  sleep 0.05
done
ip addr add "$1" dev td-site
ip link set td-site up
# TD_OUTSIDE_SITE_SCRIPT names another server of that folder taking the same arguments.
exec python3 "$(dirname "$0")/${TD_OUTSIDE_SITE_SCRIPT:-foreign_site.py}" "${1%/*}" "$2" "$3" "$4"
