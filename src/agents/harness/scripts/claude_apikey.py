# Stores Claude Code's API key. The key comes base64-encoded on standard input, never in the
# command line; the files that hold it are created 0600 (the caller's umask is 077).
# read_json_object and write_json: core/workspace/exec/scripts/json_files.py, which the build puts first.
import base64
import os
import sys

key = base64.b64decode(sys.stdin.read().strip()).decode("utf-8").strip()
home = os.path.expanduser("~")


def read_object(path):
    try:
        return read_json_object(path)
    except (OSError, ValueError):
        return {}


os.makedirs(os.path.join(home, ".claude"), exist_ok=True)
settings_path = os.path.join(home, ".claude", "settings.json")
settings = read_object(settings_path)
env = settings.get("env") if isinstance(settings.get("env"), dict) else {}
env["ANTHROPIC_API_KEY"] = key
settings["env"] = env
write_json(settings_path, settings, 0o600)

state_path = os.path.join(home, ".claude.json")
state = read_object(state_path)
tail = key[-20:]
responses = state.get("customApiKeyResponses") if isinstance(state.get("customApiKeyResponses"), dict) else {}
approved = [k for k in responses.get("approved") or [] if k != tail]
rejected = [k for k in responses.get("rejected") or [] if k != tail]
responses["approved"] = approved + [tail]
responses["rejected"] = rejected
state["customApiKeyResponses"] = responses
write_json(state_path, state, 0o600)
print("written")
