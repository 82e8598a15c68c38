# Whether Codex's newest logs name a background-tab time-out less than $N seconds old (N is set on
# the line before this text): prints "RECENT" then, nothing otherwise.
M='renderer_ready_timeout|alive but unavailable|Codex updated while a turn is running'
NOW=$(date +%s)
ls -t "$HOME"/.local/share/code-server/logs/*/exthost*/openai.chatgpt/Codex.log 2>/dev/null | head -3 |
while IFS= read -r f; do
  [ -f "$f" ] || continue
  L=$(grep -aE "$M" "$f" | tail -1)
  [ -n "$L" ] || continue
  T=$(date -d "$(printf '%s' "$L" | cut -c1-19)" +%s 2>/dev/null) || continue
  case "$T" in ''|*[!0-9]*) continue;; esac
  if [ $((NOW - T)) -lt "$N" ]; then echo RECENT; exit 0; fi
done
exit 0
