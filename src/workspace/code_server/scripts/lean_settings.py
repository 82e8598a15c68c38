# Adds the lean defaults the workspace's editor runs best with to code-server's user settings,
# only where the user has not set them. Prints one "lean: ..." line.
# read_json_object comes from core/workspace/exec/scripts/json_files.py, which the build puts first.
import json
import os
import tempfile

path = os.path.expanduser("~/.local/share/code-server/User/settings.json")
if not os.path.exists(path):
    print("lean: no settings yet")
    raise SystemExit(0)
try:
    settings = read_json_object(path)
except Exception:
    print("lean: settings.json unreadable, left alone")
    raise SystemExit(0)

added = []
for key, value in (("chat.disableAIFeatures", True), ("workbench.tips.enabled", False)):
    if key not in settings:
        settings[key] = value
        added.append(key)
excluded = settings.get("files.watcherExclude")
if not isinstance(excluded, dict):
    excluded = {}
for glob in ("**/.local/**", "**/.cache/**", "**/.npm/**", "**/.nvm/**", "**/.cargo/**", "**/.rustup/**",
             "**/.claude/**", "**/.codex/**", "**/.gemini/**", "**/.kimi/**", "**/.velk/**", "**/node_modules/**",
             "**/.git/objects/**", "**/.git/subtree-cache/**"):
    if glob not in excluded:
        excluded[glob] = True
        added.append(glob)
settings["files.watcherExclude"] = excluded

if added:
    folder = os.path.dirname(path)
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".settings.", suffix=".json")
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump(settings, f, indent=2)
    os.chmod(tmp, 0o644)
    os.replace(tmp, path)
print("lean: set " + (", ".join(added) if added else "nothing (already lean)"))
