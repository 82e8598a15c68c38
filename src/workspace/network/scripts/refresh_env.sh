# Writes the desktop's current ports and URLs into the workspace, as root: the work user's and the
# login shells' environment block, the URL and port files under ~/.velk, code-server's service
# environment drop-in (restarting code-server only when the drop-in changed) and its out-of-memory
# protection. Every value arrives base64-encoded in a variable set before this text, so nothing
# the desktop sends is ever read as shell; TD_BIND_FIX is 1 when a code-server bound to every
# interface may be moved back to loopback. Steps are independent: one failing does not stop the
# next. Prints the markers the caller reads, then the number of export lines in ~/.bashrc.
b64() { printf '%s' "$1" | base64 -d; }
home=/home/velk
rc=$home/.bashrc
units=/etc/systemd/system
dropins=$units/code-server.service.d

grep -q 'velk-host' /etc/hosts 2>/dev/null || echo '127.0.0.1 velk-host' >> /etc/hosts

sed -i -e '/VELK_FERRIN_URL/d' -e '/VELK_TESSAREN_URL/d' -e '/VELK_TD_CONTROL_URL/d' -e '/VSCODE_PROXY_URI/d' \
    -e '/VELK_DESKTOP_MODE/d' -e '/VELK_WSL_NETWORKING/d' -e '/VELK_SHARED_LOCALHOST/d' "$rc" 2>/dev/null
# A last line without its line break would swallow the block's first line.
[ -s "$rc" ] && [ -n "$(tail -c 1 "$rc")" ] && echo >> "$rc"
{ b64 "$TD_EXPORTS"; echo; } >> "$rc"

{ b64 "$TD_EXPORTS"; echo; } > /etc/profile.d/td-env.sh
chmod 644 /etc/profile.d/td-env.sh

cat > /etc/profile.d/td-oom-reset.sh <<'TDOOMSH'
[ "$(cat /proc/self/oom_score_adj 2>/dev/null)" -lt 0 ] 2>/dev/null && echo 0 > /proc/self/oom_score_adj 2>/dev/null; true
TDOOMSH
chmod 644 /etc/profile.d/td-oom-reset.sh

b64 "$TD_OOM_PRELOAD" > /etc/td-oom-reset.cjs.new
if cmp -s /etc/td-oom-reset.cjs.new /etc/td-oom-reset.cjs; then
    rm -f /etc/td-oom-reset.cjs.new
else
    mv /etc/td-oom-reset.cjs.new /etc/td-oom-reset.cjs && chmod 644 /etc/td-oom-reset.cjs
fi

mkdir -p "$home/.velk"
b64 "$TD_CONTROL_URL" > "$home/.velk/tessaren-control-url"
b64 "$TD_CONTROL_URL" > "$home/.velk/td-control-url"
b64 "$TD_PROXY_URL" > "$home/.velk/td-proxy-url"
b64 "$TD_PORTS_JSON" > "$home/.velk/tessaren-ports.json"

rm -rf /.velk /.bashrc

chown velk:velk "$rc" "$home/.velk" "$home/.velk/tessaren-control-url" "$home/.velk/td-control-url" \
    "$home/.velk/td-proxy-url" "$home/.velk/tessaren-ports.json" 2>/dev/null

# The new drop-in is staged in a file of its own (never a fixed name in the shared /tmp).
new=$(mktemp)
b64 "$TD_DROPIN" > "$new"
if cmp -s "$new" "$dropins/td-env.conf"; then
    rm -f "$new"
else
    mkdir -p "$dropins" && mv "$new" "$dropins/td-env.conf" && chmod 644 "$dropins/td-env.conf" \
        && systemctl daemon-reload && systemctl try-restart code-server
    rm -f "$new"
    echo DROPIN-UPDATED
fi

if [ "$TD_BIND_FIX" = 1 ]; then
    if grep -q -- '--bind-addr 0.0.0.0:' "$units/code-server.service" 2>/dev/null; then
        # Back to its socket, which only the program's front reaches: a TCP port on loopback too would
        # answer every account of this computer.
        sed -i 's|--bind-addr 0\.0\.0\.0:[0-9]*|--socket /run/velk-editor/code-server/code-server.sock --socket-mode 660|' \
            "$units/code-server.service" \
            && systemctl daemon-reload && systemctl try-restart code-server 2>/dev/null
        echo BIND-LOCALHOST
    fi
fi

if ! grep -q '^Environment=NODE_OPTIONS=--require=/etc/td-oom-reset\.cjs' "$dropins/td-oom.conf" 2>/dev/null; then
    mkdir -p "$dropins"
    printf '%s\n' '[Service]' 'OOMScoreAdjust=-900' 'Environment=BASH_ENV=/etc/profile.d/td-oom-reset.sh' \
        'Environment=NODE_OPTIONS=--require=/etc/td-oom-reset.cjs' > "$dropins/td-oom.conf"
    systemctl daemon-reload
    echo OOM-DROPIN
fi

pid=$(systemctl show -p MainPID --value code-server 2>/dev/null)
if [ -n "$pid" ] && [ "$pid" != 0 ] && [ "$(cat "/proc/$pid/oom_score_adj" 2>/dev/null)" != -900 ]; then
    echo -900 > "/proc/$pid/oom_score_adj" 2>/dev/null && echo OOM-LIVE
fi

grep -cE '^export (VELK_FERRIN_URL|VELK_TESSAREN_URL|VELK_TD_CONTROL_URL|VSCODE_PROXY_URI)=' "$rc" 2>/dev/null
exit 0
