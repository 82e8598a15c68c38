# Installs code-server's unit from UNIT_B64 when its text differs. Prints UNIT_OK or UNIT_CHANGED.
set -e
U=/etc/systemd/system/code-server.service
printf '%s' "$UNIT_B64" | base64 -d > "$U.new"
if cmp -s "$U.new" "$U"; then
    rm -f "$U.new"
    echo UNIT_OK
else
    mv "$U.new" "$U"
    echo UNIT_CHANGED
fi
