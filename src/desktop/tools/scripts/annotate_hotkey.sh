#!/bin/sh
# Velk Tessaren: Super+Alt+A opens desktop annotate. Written by Tessaren; the keybinding is
# removed when the shortcut is turned off (Settings > Tessaren > Annotate) or Tessaren is uninstalled.
P=$(sed -n '/control/{s/.*control[^0-9]*\([0-9]\+\).*/\1/p;q;}' "${XDG_CONFIG_HOME:-$HOME/.config}/tessaren-desktop/ports.json" 2>/dev/null)
exec curl -s -m 5 -X POST -H 'content-type: application/json' -d '{"fire":true}' -o /dev/null "http://127.0.0.1:${P:-47084}/annotate/hotkey"
