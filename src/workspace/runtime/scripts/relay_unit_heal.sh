# After a migration: the relay unit of older images started only velk-desktop; it is rewritten to
# prefer velk-bridge, then the workspace's services are restarted. Runs as root.
U=/etc/systemd/system/velk-relay.service
if [ -f "$U" ] && grep -q 'exec velk-desktop serve' "$U"; then
cat > "$U" <<'TD_RELAY_UNIT'
[Unit]
Description=Velk relay (velk-bridge serve) - the bridge VD/TD connect back to
After=network-online.target
Wants=network-online.target
StartLimitIntervalSec=900
StartLimitBurst=4
ConditionPathExists=|/home/velk/.local/bin/velk-bridge
ConditionPathExists=|/home/velk/.local/bin/velk-desktop

[Service]
Type=exec
User=velk
Environment=HOME=/home/velk
WorkingDirectory=/home/velk
ExecStart=/bin/bash -lc 'command -v velk-bridge >/dev/null && exec velk-bridge serve || exec velk-desktop serve'
Restart=on-failure
RestartSec=2
OOMScoreAdjust=-900

[Install]
WantedBy=multi-user.target
TD_RELAY_UNIT
echo unit-rewritten
fi
systemctl daemon-reload
systemctl restart velk-relay velk-snapreel >/dev/null 2>&1 || true
systemctl try-restart code-server >/dev/null 2>&1 || true
echo units-restarted
