# "authed" when Codex is signed in: its own status first, else a non-empty auth file.
out=$(codex login status 2>&1)
if printf '%s' "$out" | grep -qi 'not logged'; then
  :
elif printf '%s' "$out" | grep -qi 'logged in'; then
  echo authed
elif [ -s "$HOME/.codex/auth.json" ]; then
  echo authed
fi
