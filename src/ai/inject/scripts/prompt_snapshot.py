# Saves the size of every Claude Code transcript of the work user in
# ~/.cache/tessaren/deliver/<token>.json (written whole or not at all), drops snapshots older than
# an hour, and prints "ok". Its argument: base64 of {"token": ...}.
import base64, glob, json, os, sys, time
token = json.loads(base64.b64decode(sys.argv[1]))["token"]
d = os.path.expanduser("~/.cache/tessaren/deliver")
os.makedirs(d, exist_ok=True)
now = time.time()
for old in glob.glob(os.path.join(d, "*.json")):
    try:
        if os.path.getmtime(old) < now - 3600:
            os.remove(old)
    except Exception:
        pass
sizes = {}
at = time.time()
for path in glob.glob(os.path.expanduser("~/.claude/projects/*/*.jsonl")):
    try:
        sizes[path] = os.path.getsize(path)
    except Exception:
        pass
tmp = os.path.join(d, token + ".tmp")
with open(tmp, "w") as fh:
    json.dump({"at": at, "sizes": sizes}, fh, separators=(", ", ": "))
os.replace(tmp, os.path.join(d, token + ".json"))
print("ok")
