#!/bin/bash
# An agent's lifecycle hook: posts {hook, ai, payload} to the desktop's control API. It never
# fails the agent's hook chain and holds it at most about 8 s; it prints nothing.
# TD_HOOK_EVENT names the event, TD_HOOK_AI the agent (Claude's command lines set none).
url_file="$HOME/.velk/tessaren-control-url"
[ -f "$url_file" ] || exit 0

hook="${TD_HOOK_EVENT:-unknown}"
ai="${TD_HOOK_AI:-claude}"

# A JSON string without python3: quotes and backslashes escaped, control characters dropped.
json_text() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  printf '"%s"' "$(printf '%s' "$s" | LC_ALL=C tr -d '\000-\037')"
}

# The agent's input, cut after 16000 bytes (a question card of four described questions fits);
# a character the cut splits becomes U+FFFD, so the text stays valid.
body=$(head -c 16000 | TD_HOOK_NAME="$hook" TD_HOOK_KIND="$ai" python3 -c '
import json, os, sys
def text(name):
    return os.environb.get(name, b"").decode("utf-8", "replace")
try:
    payload = json.dumps(sys.stdin.buffer.read().decode("utf-8", "replace").rstrip("\n"))
except Exception:
    payload = "\"\""
sys.stdout.write("{\"hook\":%s,\"ai\":%s,\"payload\":%s}" % (json.dumps(text(b"TD_HOOK_NAME")),
                 json.dumps(text(b"TD_HOOK_KIND")), payload))
' 2>/dev/null) || body=""
[ -n "$body" ] || body="{\"hook\":$(json_text "$hook"),\"ai\":$(json_text "$ai"),\"payload\":\"\"}"

post() {
  local base
  base=$(cat "$url_file" 2>/dev/null) || return 1
  printf '%s' "$body" | curl -s --max-time 4 -o /dev/null -H 'Content-Type: application/json' \
    --data-binary @- "$base/ai-threads/hook-event" 2>/dev/null
}
# One more try on no connection or a time-out; an HTTP error status is an answer.
post >/dev/null 2>&1 || post >/dev/null 2>&1
exit 0
