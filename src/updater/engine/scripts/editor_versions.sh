# Prints one JSON line with the editor's versions in the workspace for the fleet check-in:
# code_server (the installed code-server, 4.x.y), vscode (the VS Code it is built on), engine_floor
# (the highest VS Code the installed extensions ask for) and image (the workspace image's stamp).
# A value that is not found is empty.
cs=$(dpkg-query -W -f='${Version}' code-server 2>/dev/null | sed 's/[-+].*//')
version_text=$(code-server --version 2>/dev/null)
case "$cs" in 4.*) ;; *) cs=$(printf '%s\n' "$version_text" | grep -oE '^4\.[0-9]+\.[0-9]+' | head -1) ;; esac
case "$cs" in 4.*) ;; *) cs="" ;; esac
vs=$(printf '%s\n' "$version_text" | grep -oE 'with Code [0-9]+\.[0-9]+\.[0-9]+' | head -1 | sed 's/with Code //')
[ -n "$vs" ] || vs=$(printf '%s\n' "$version_text" | grep -oE '^1\.[0-9]+\.[0-9]+$' | head -1)
floor=$(for manifest in "$HOME"/.local/share/code-server/extensions/*/package.json; do
  [ -f "$manifest" ] || continue
  grep -oE '"vscode"[[:space:]]*:[[:space:]]*"[^"]*"' "$manifest" | head -1 | sed 's/.*:[[:space:]]*"//; s/"$//' \
    | tr -d '^><=~ '
done | grep -E '^[0-9]+\.[0-9]+' | sort -V | tail -1)
image=$(cat /etc/velk-tarball-version 2>/dev/null || cat /etc/velk-golden-version 2>/dev/null)
image=$(printf '%s' "$image" | tr -d '[:space:]')
esc() { printf '%s' "$1" | sed 's/\\/\\\\/g; s/"/\\"/g'; }
printf '{"code_server":"%s","vscode":"%s","engine_floor":"%s","image":"%s"}\n' \
  "$(esc "$cs")" "$(esc "$vs")" "$(esc "$floor")" "$(esc "$image")"
