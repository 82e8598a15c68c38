# Whether the Codex log names a fresh runtime error that the extension has not recovered from:
# prints "GATE <unix seconds of the error line>" when the newest such line is less than 300 s old
# and no successful attach of the extension follows it; nothing otherwise.
M='Codex updated while a turn is running|alive but unavailable|app-server process exited unexpectedly'
f=$(ls -t "$HOME"/.local/share/code-server/logs/*/exthost*/openai.chatgpt/Codex.log 2>/dev/null | head -1)
[ -n "$f" ] || exit 0
L=$(grep -aE "$M" "$f" | tail -1)
[ -n "$L" ] || exit 0
OK=$(grep -anF '[CodexMcpConnection] Initialize received' "$f" | tail -1 | cut -d: -f1)
BAD=$(grep -anE "$M" "$f" | tail -1 | cut -d: -f1)
if [ -n "$OK" ] && [ "$OK" -gt "$BAD" ]; then exit 0; fi
T=$(date -d "$(printf '%s' "$L" | cut -c1-19)" +%s 2>/dev/null) || exit 0
case "$T" in ''|*[!0-9]*) exit 0;; esac
if [ $(( $(date +%s) - T )) -lt 300 ]; then echo "GATE $T"; fi
exit 0
