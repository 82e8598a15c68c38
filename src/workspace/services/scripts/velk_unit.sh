# Installs the unit NAME.service from UNIT_B64 when its text differs and reloads systemd. Prints
# SAME or WROTE. The new text is staged beside the unit (root's folder), never in a shared /tmp.
set -e
U=/etc/systemd/system/$NAME.service
T=$(mktemp "/etc/systemd/system/.td-unit-$NAME.XXXXXX")
trap 'rm -f "$T"' EXIT
printf '%s' "$UNIT_B64" | base64 -d > "$T"
chmod 0644 "$T"
mkdir -p "$U.d"
if cmp -s "$T" "$U" 2>/dev/null; then rm -f "$T"; echo SAME; else mv "$T" "$U"; systemctl daemon-reload; echo WROTE; fi
