# Installs the published Linux skill package and retires the Windows-only one. The last line
# starting "LINUX_LAYER=" says which way it went: "package (...)" when the package now keeps the
# skills, "embedded (package not published)" when the application's own set is to be written.
set -u
VW=velk-wiki
command -v velk-wiki >/dev/null 2>&1 || VW="$HOME/.local/bin/velk-wiki"
LIN=velk/tessaren-linux-bootstrap
WIN=velk/tessaren-windows-bootstrap

present=no
if "$VW" pkg list 2>/dev/null | grep -qF "$LIN"; then
  present=yes
elif timeout 60 "$VW" pkg info "$LIN" >/dev/null 2>&1; then
  timeout 500 "$VW" pkg install "$LIN" >/dev/null 2>&1 && present=yes
fi
if [ "$present" != yes ]; then
  echo "LINUX_LAYER=embedded (package not published)"
  exit 0
fi

removed=no
if "$VW" pkg list 2>/dev/null | grep -qF "$WIN"; then
  timeout 300 "$VW" pkg uninstall "$WIN" >/dev/null 2>&1 && removed=yes
fi

hook="$HOME/.velk/hooks/tessaren-linux-platform-hygiene.sh"
hook_lines=""
if [ -x "$hook" ]; then
  hook_lines=$(bash "$hook" 2>&1 | tail -n 2 | paste -sd ' ' -)
fi
echo "LINUX_LAYER=package ($LIN installed; $WIN removed: $removed) $hook_lines"
