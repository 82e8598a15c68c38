# Starts the Claude tool's own browser sign-in as the work user, run as root. The tool's input is a
# named pipe that a second unit keeps open for writing, so the tool never reads end-of-file while
# it waits for a code; its output goes to a log the poll reads the authorize URL from. Every file
# lives in a folder of the work user's (0700) and is made by the work user, so nothing here ever
# follows a link that account planted.
D=/home/velk/.cache/td-claude-cli-auth
for unit in td-claude-auth.service td-claude-auth-hold.service; do
  systemctl stop "$unit" >/dev/null 2>&1
  systemctl reset-failed "$unit" >/dev/null 2>&1
done
runuser -u velk -- sh -c 'umask 077 && mkdir -p "$1" && chmod 700 "$1" &&
  rm -f "$1/in" "$1/log" "$1/derived-url.txt" && mkfifo -m 600 "$1/in" && : >"$1/log"' sh "$D"
systemd-run --unit=td-claude-auth-hold --collect --uid=velk -p Environment=HOME=/home/velk \
  bash -c 'sleep 3600 >"$1"' td-claude-auth-hold "$D/in" >/dev/null 2>&1
systemd-run --unit=td-claude-auth --collect --uid=velk -p Environment=HOME=/home/velk \
  -p Environment=PATH=/home/velk/.local/bin:/usr/local/bin:/usr/bin:/bin \
  bash -c 'exec python3 -c "import pty; pty.spawn([\"claude\", \"auth\", \"login\", \"--claudeai\"])" <"$1" >>"$2" 2>&1' \
  td-claude-auth "$D/in" "$D/log" >/dev/null 2>&1
echo STARTED
