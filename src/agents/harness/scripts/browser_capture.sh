#!/bin/sh
# Velk Tessaren: stands in for a browser inside the workspace during agent sign-in.
# Records the URL the CLI wanted opened; the host opens it (see agent_harness).
for u in "$@"; do case "$u" in http://*|https://*) printf '%s\n' "$u" >> "${VELK_LOGIN_URL_FILE:-/dev/null}";; esac; done
exit 0
