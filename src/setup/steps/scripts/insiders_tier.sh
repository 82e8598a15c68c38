# Installs the insiders package, with the tier's latest dist-tag as the one fallback, and prints the
# install's last line and INSIDERS_SKILLS=<count of insiders-tier skills>. Its log is a private
# temporary file (mktemp makes it 0600 under a name no one can guess), gone when the script ends.
export PATH="$HOME/.local/bin:$PATH"
log=$(mktemp) || { echo "(no temporary file for the insiders log)"; exit 0; }
trap 'rm -f "$log"' EXIT
if ! velk-wiki pkg install velk/insiders >"$log" 2>&1; then
  latest=$(velk-wiki pkg info velk/insiders 2>/dev/null | grep -A1 '"dist_tags"' | grep -o '"latest"[^,}]*' \
    | grep -oE '[0-9]+(\.[0-9]+)*' | head -1)
  if [ -n "$latest" ]; then
    velk-wiki pkg install "velk/insiders@$latest" >>"$log" 2>&1
  fi
fi
tail -n 1 "$log"
echo "INSIDERS_SKILLS=$(ls -d "$HOME"/.claude/skills/insiders-tier-* 2>/dev/null | wc -l)"
