# Prints the editor's code and chat font families from its user settings, one per line.
import json, os
path = os.path.expanduser("/home/velk/.local/share/code-server/User/settings.json")
try:
    with open(path) as f:
        s = json.load(f)
except Exception:
    s = {}
print(s.get("editor.fontFamily", ""))
print(s.get("chat.fontFamily", ""))
