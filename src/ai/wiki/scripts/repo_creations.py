# Claude conversations that recently created a wiki repository or page: for each transcript under
# ~/.claude/projects changed in the last 15 minutes, the last repository its tail names after
# "velk-wiki repo create" or "velk-wiki page create". Prints one JSON list of
# {"session_id", "repo"} on one line.
import glob
import json
import os
import re
import time

PATTERN = re.compile(r"velk-wiki (?:repo|page) create ([A-Za-z0-9_-]+/[A-Za-z0-9_.-]+)")
TAIL_BYTES = 65536
MAX_AGE_SECS = 900

found = []
now = time.time()
for path in glob.glob(os.path.expanduser("~/.claude/projects/*/*.jsonl")):
    try:
        if now - os.path.getmtime(path) > MAX_AGE_SECS:
            continue
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            size = f.tell()
            f.seek(max(0, size - TAIL_BYTES))
            text = f.read().decode("utf-8", "replace")
    except OSError:
        continue
    matches = PATTERN.findall(text)
    if matches:
        name = os.path.basename(path)
        found.append({"session_id": name[: -len(".jsonl")], "repo": matches[-1]})
print(json.dumps(found))
