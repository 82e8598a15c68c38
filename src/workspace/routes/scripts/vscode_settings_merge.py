# Merges a patch of user settings (base64 JSON object in TD_SETTINGS_PATCH) into code-server's
# settings file and prints one JSON line: the members that changed and the number of members after
# the merge. A file that cannot be parsed is kept aside as "<name>.bak", never overwritten; the new
# file is written whole beside it and renamed over it.
# read_json_object comes from core/workspace/exec/scripts/json_files.py, which the build puts first.
import base64
import json
import os
import tempfile

patch = json.loads(base64.b64decode(os.environ["TD_SETTINGS_PATCH"]).decode("utf-8"))
path = os.path.expanduser("~/.local/share/code-server/User/settings.json")
folder = os.path.dirname(path)
os.makedirs(folder, exist_ok=True)

current = {}
if os.path.exists(path):
    try:
        current = read_json_object(path)
    except Exception:
        os.replace(path, path + ".bak")
        current = {}

missing = object()
changed = {key: value for key, value in patch.items() if current.get(key, missing) != value}
current.update(patch)

fd, tmp = tempfile.mkstemp(dir=folder, prefix=".settings.", suffix=".json")
with os.fdopen(fd, "w", encoding="utf-8") as f:
    json.dump(current, f, indent=2)
os.chmod(tmp, 0o644)
os.replace(tmp, path)
print(json.dumps({"changed": changed, "total_keys": len(current)}))
