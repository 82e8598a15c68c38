S=""; if sudo -n true 2>/dev/null; then S="sudo -n"; fi
$S timedatectl set-ntp true 2>&1 || exit 3
for u in systemd-timesyncd chronyd chrony ntpd ntp; do
  if systemctl is-enabled "$u" >/dev/null 2>&1 || systemctl is-active "$u" >/dev/null 2>&1; then
    $S systemctl restart "$u" 2>/dev/null; command -v chronyc >/dev/null 2>&1 && $S chronyc makestep >/dev/null 2>&1; break
  fi
done
sleep 5
