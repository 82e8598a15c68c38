# Points velk-host at this computer. The machine shares the computer's network, so that is the
# loopback address (the default route's gateway would be the LAN's router). Exactly one line
# results however often this runs; /etc/hosts is rewritten in place (it may be a mount point).
set -e
t=$(mktemp)
trap 'rm -f "$t"' EXIT
grep -v '[[:space:]]velk-host$' /etc/hosts > "$t" || true
echo "127.0.0.1 velk-host" >> "$t"
cat "$t" > /etc/hosts
echo "alias velk-host -> 127.0.0.1"
