# Stores Claude Code's API key. The key comes base64-encoded on standard input, never in the
# command line; the files that hold it are created 0600 (the caller's umask is 077).
import base64
import json
import os
import sys

key = base64.b64decode(sys.stdin.read().strip()).decode("utf-8").strip()
home = os.path.expanduser("~")


def read_object(path):
    try:
        with open(path, encoding="utf-8") as f:
            value = json.load(f)
    except (OSError, ValueError):
        return {}
    return value if isinstance(value, dict) else {}


def write_whole(path, value):
    tmp = path + ".td-tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump(value, f, indent=2)
    os.chmod(tmp, 0o600)
    os.replace(tmp, path)


os.makedirs(os.path.join(home, ".claude"), exist_ok=True)
settings_path = os.path.join(home, ".claude", "settings.json")
settings = read_object(settings_path)
env = settings.get("env") if isinstance(settings.get("env"), dict) else {}
env["ANTHROPIC_API_KEY"] = key
settings["env"] = env
write_whole(settings_path, settings)

state_path = os.path.join(home, ".claude.json")
state = read_object(state_path)
tail = key[-20:]
responses = state.get("customApiKeyResponses") if isinstance(state.get("customApiKeyResponses"), dict) else {}
approved = [k for k in responses.get("approved") or [] if k != tail]
rejected = [k for k in responses.get("rejected") or [] if k != tail]
responses["approved"] = approved + [tail]
responses["rejected"] = rejected
state["customApiKeyResponses"] = responses
write_whole(state_path, state)
print("written")
