# Makes /etc/wsl.conf say that the machine boots with systemd. Prints CHANGED or UNCHANGED.
f=/etc/wsl.conf
if [ ! -f "$f" ]; then
    printf '[boot]\nsystemd=true\n' > "$f"
    echo CHANGED
elif grep -qiE '^[[:space:]]*systemd[[:space:]]*=[[:space:]]*true' "$f"; then
    echo UNCHANGED
elif grep -qiE '^[[:space:]]*\[boot\]' "$f"; then
    awk 'BEGIN { done = 0 }
         { print }
         !done && tolower($0) ~ /^[[:space:]]*\[boot\]/ { print "systemd=true"; done = 1 }' "$f" > "$f.tmp" &&
        mv "$f.tmp" "$f"
    echo CHANGED
else
    printf '\n[boot]\nsystemd=true\n' >> "$f"
    echo CHANGED
fi
