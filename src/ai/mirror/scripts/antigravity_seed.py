# Antigravity's permission preset and its command-line tool permission. Both widen what the agent
# may do without asking, so they are set only when the user turned auto-approve on in Settings;
# otherwise they stay as they are. A marker keeps what was set here, so a later choice stays.
# read_json_object and write_json: core/workspace/exec/scripts/json_files.py, which the build puts first.
import json, os

AUTO_APPROVE = __AUTO_APPROVE__
HOME = os.path.expanduser("~")
marker_path = os.path.join(HOME, ".velk", "antigravity-permission.json")
try:
    marker = read_json_object(marker_path)
except Exception:
    marker = {}

SETTINGS = [
    ("preset", os.path.join(HOME, ".gemini", "config", "config.json"), ["userSettings", "permissionPreset"],
     "AGENT_PERMISSION_PRESET_TURBO"),
    ("cli", os.path.join(HOME, ".gemini", "antigravity-cli", "settings.json"), ["toolPermission"], "always-proceed"),
]
results = []
for key, path, members, wanted in SETTINGS:
    if not AUTO_APPROVE:
        results.append(key + ": left (auto-approve is off in Settings)")
        continue
    try:
        data = read_json_object(path)
    except FileNotFoundError:
        data = {}
    except Exception:
        results.append(key + ": unreadable, left")
        continue
    holder = data
    for member in members[:-1]:
        if not isinstance(holder.get(member), dict):
            holder[member] = {}
        holder = holder[member]
    current = holder.get(members[-1])
    if current == wanted:
        results.append(key + ": already")
    elif key in marker and current != marker[key]:
        results.append(key + ": the user chose " + str(current) + ", left")
    else:
        holder[members[-1]] = wanted
        os.makedirs(os.path.dirname(path), exist_ok=True)
        write_json(path, data)
        marker[key] = wanted
        results.append(key + ": " + str(current) + " -> " + wanted)

if AUTO_APPROVE:
    os.makedirs(os.path.dirname(marker_path), exist_ok=True)
    with open(marker_path, "w", encoding="utf-8") as f:
        f.write(json.dumps(marker))
print("antigravity-seed: " + "; ".join(results))
