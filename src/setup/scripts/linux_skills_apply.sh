# Writes the built-in skill set into ~/.claude/skills and removes the skills only the Windows-only
# package delivered (scripts/linux_skills_removal.py): a SKILL.md is replaced only when its text
# changed, and a failure with one skill leaves the others to be written. apply_skills reads the set
# from standard input: the removal program base64-encoded on the first line, then one skill a line,
# its name and its SKILL.md base64-encoded. Prints "linux skills: <n> in the set, <w> rewritten,
# <r> Windows-only removed".
set -u
apply_skills() {
  local removal name text
  local -a names=() texts=()
  read -r removal || removal=
  while read -r name text; do
    names+=("$name")
    texts+=("$text")
  done
  local W=0 SK="$HOME/.claude/skills" REMOVED i
  mkdir -p "$SK"
  REMOVED=$(printf %s "$removal" | base64 -d | python3 - "${names[@]}")
  for i in "${!names[@]}"; do
    local dir="$SK/${names[$i]}"
    local fresh="$dir/.SKILL.md.new" kept="$dir/SKILL.md"
    mkdir -p "$dir" && printf %s "${texts[$i]}" | base64 -d > "$fresh" &&
      { if cmp -s "$fresh" "$kept"; then rm -f "$fresh"; else mv -f "$fresh" "$kept" && W=$((W+1)); fi; }
  done
  echo "linux skills: ${#names[@]} in the set, $W rewritten, ${REMOVED:-0} Windows-only removed"
}
