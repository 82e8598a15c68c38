# Moves the running Codex backend onto the native binary $1 with the backend's own arguments
# (the rest), then reports the runtime's status after the mark TDSWAP-STATUS.
native=$1
shift
test -x "$native" || { echo 'TDSWAP no-binary'; exit 0; }
VELK_CODEX_NATIVE="$native" timeout 75 "$HOME/.local/bin/velk-codex-runtime" "$@" </dev/null 2>&1 | tail -3
echo TDSWAP-STATUS
"$HOME/.local/bin/velk-codex-runtime" --runtime-status 2>&1 | tr -d '\n'
