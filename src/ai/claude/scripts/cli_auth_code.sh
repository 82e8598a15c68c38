# Hands the sign-in code (this script's standard input) to the waiting Claude tool, as the work
# user: only into the tool's existing input pipe, and for at most 5 s, so a missing or stalled
# sign-in never leaves a writer hanging or a stray file with the code in it.
pipe=/home/velk/.cache/td-claude-cli-auth/in
if [ -p "$pipe" ]; then
  timeout 5 sh -c 'cat >"$1"' sh "$pipe" >/dev/null 2>&1
fi
exit 0
