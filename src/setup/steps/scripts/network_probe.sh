# The workspace's networking mode and what its loopback answers on the proxy port ($1) and the
# control port ($2), on one line.
printf 'net=%s proxy=%s ctl=%s' "$(wslinfo --networking-mode 2>/dev/null | head -1 || echo unknown)" "$(timeout 5 curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$1/" 2>/dev/null)" "$(timeout 5 curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$2/buildinfo" 2>/dev/null)"
