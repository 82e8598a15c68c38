# Renames tabs in the unload record of one applied bench (~/.velk/launches.json, entry
# _applied[<identity>]): every string equal to an old name becomes the new one. The JSON argument
# is {"identity": ..., "names": {old: new}}; the file is replaced through a temporary file.
import json
import os
import sys
import tempfile

args = json.loads(sys.stdin.read())
path = os.path.expanduser("~/.velk/launches.json")
try:
    with open(path) as f:
        data = json.load(f)
except Exception:
    sys.exit(0)
names = args.get("names") or {}


def rename(v):
    if isinstance(v, str):
        return names.get(v, v)
    if isinstance(v, list):
        return [rename(x) for x in v]
    if isinstance(v, dict):
        return {k: rename(x) for k, x in v.items()}
    return v


applied = data.get("_applied") if isinstance(data, dict) else None
if isinstance(applied, dict) and args.get("identity") in applied:
    applied[args["identity"]] = rename(applied[args["identity"]])
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path), suffix=".json")
    with os.fdopen(fd, "w") as f:
        json.dump(data, f)
    os.replace(tmp, path)
print("ok")
