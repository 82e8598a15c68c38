# code-server's first-run user settings: dark theme, no workspace-trust dialog, no Welcome tab.
# Other settings are kept; the file is replaced whole. Prints "dark-seeded".
import json, os, tempfile
path = os.path.expanduser("~/.local/share/code-server/User/settings.json")
d = os.path.dirname(path)
os.makedirs(d, exist_ok=True)
data = {}
try:
    with open(path) as f:
        data = json.load(f)
    if not isinstance(data, dict):
        data = {}
except Exception:
    data = {}
data["workbench.colorTheme"] = "Default Dark Modern"
data["security.workspace.trust.enabled"] = False
data["security.workspace.trust.untrustedFiles"] = "open"
data["workbench.startupEditor"] = "none"
data["workbench.tips.enabled"] = False
fd, tmp = tempfile.mkstemp(dir=d, prefix=".settings-")
with os.fdopen(fd, "w") as f:
    json.dump(data, f, indent=2)
    f.flush()
    os.fsync(f.fileno())
os.replace(tmp, path)
print("dark-seeded")
