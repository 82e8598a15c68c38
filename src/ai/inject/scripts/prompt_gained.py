# The transcripts whose bytes appended since the snapshot <token> hold the needle, as a JSON list of
# paths; [] when the snapshot is gone. Its argument: base64 of {"token": ..., "needle": <base64>}.
import base64, glob, json, os, sys
args = json.loads(base64.b64decode(sys.argv[1]))
needle = base64.b64decode(args["needle"])
try:
    with open(os.path.expanduser("~/.cache/tessaren/deliver/" + args["token"] + ".json")) as fh:
        snap = json.load(fh)
    at = float(snap.get("at") or 0)
    sizes = snap.get("sizes") or {}
except Exception:
    print("[]")
    raise SystemExit(0)
TAIL = 8 * 1024 * 1024
CHUNK = 1024 * 1024
keep = max(len(needle) - 1, 0)
out = []
for path in glob.glob(os.path.expanduser("~/.claude/projects/*/*.jsonl")):
    try:
        st = os.stat(path)
        prev = sizes.get(path)
        if prev is None:
            # Created after the snapshot: only when it was written around then or later.
            if st.st_mtime < at - 2:
                continue
            prev = 0
        size = st.st_size
        if size <= prev:
            continue
        # From just before the old end (a needle may straddle it), never more than TAIL back.
        start = max(prev - keep, size - TAIL, 0)
        found = False
        with open(path, "rb") as fh:
            fh.seek(start)
            carry = b""
            while True:
                chunk = fh.read(CHUNK)
                if not chunk:
                    break
                buf = carry + chunk
                if needle in buf:
                    found = True
                    break
                carry = buf[-keep:] if keep else b""
        if found:
            out.append(path)
    except Exception:
        continue
print(json.dumps(out))
