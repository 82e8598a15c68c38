# Removes the API key Claude Code was given from its settings (the CLI's own sign-out ran first).
import json
import os

path = os.path.join(os.path.expanduser("~"), ".claude", "settings.json")
if os.path.exists(path):
    try:
        with open(path, encoding="utf-8") as f:
            settings = json.load(f)
    except (OSError, ValueError):
        settings = None
    if isinstance(settings, dict) and isinstance(settings.get("env"), dict):
        settings["env"].pop("ANTHROPIC_API_KEY", None)
        if not settings["env"]:
            del settings["env"]
        tmp = path + ".td-tmp"
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(settings, f, indent=2)
        os.replace(tmp, path)
print("ok")
