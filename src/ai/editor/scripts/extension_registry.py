# The Claude extension as code-server installed it: the last manifest in name order, its version,
# its command ids and a short fingerprint of both; {"found": false} when none is installed.
import glob, hashlib, json, os
paths = sorted(glob.glob(os.path.expanduser('~/.local/share/code-server/extensions/*claude*/package.json')))
if not paths:
    print(json.dumps({"found": False}))
else:
    with open(paths[-1], encoding='utf-8') as f:
        manifest = json.load(f)
    version = manifest.get("version") if isinstance(manifest, dict) else None
    contributes = manifest.get("contributes") if isinstance(manifest, dict) else None
    entries = contributes.get("commands") if isinstance(contributes, dict) else None
    commands = [e["command"] for e in (entries if isinstance(entries, list) else [])
                if isinstance(e, dict) and isinstance(e.get("command"), str)]
    text = ("" if version is None else str(version)) + "|" + "|".join(sorted(commands))
    print(json.dumps({"found": True, "version": version if isinstance(version, str) else None,
                      "commands": commands,
                      "fingerprint": hashlib.sha256(text.encode("utf-8")).hexdigest()[:16]}))
