# Lists Kimi Code's sessions of this workspace user as one JSON line, newest first (at most 40):
# the session id, its last prompt and its title, for matching a Kimi tab to its session.
# json_records comes from core/workspace/exec/scripts/json_files.py, which the build puts first.
import json
import os

index_path = os.path.join(os.path.expanduser("~"), ".kimi-code", "session_index.jsonl")


def trimmed(value):
    return value.strip() if isinstance(value, str) else ""


def newest_first(record):
    updated = record["updated"]
    if isinstance(updated, (int, float)) and not isinstance(updated, bool):
        return (1, updated, "")
    if isinstance(updated, str):
        return (2, 0, updated)
    return (0, 0, "")


sessions = []
try:
    with open(index_path, encoding="utf-8", errors="replace") as handle:
        lines = handle.read().splitlines()
except OSError:
    lines = []
for entry in json_records(lines):
    session_dir = entry.get("sessionDir")
    session_dir = session_dir if isinstance(session_dir, str) else ""
    try:
        with open(session_dir + "/state.json", encoding="utf-8") as handle:
            state = json.load(handle)
    except (OSError, ValueError):
        continue
    if not isinstance(state, dict) or state.get("archived") is True:
        continue
    sid = entry.get("sessionId")
    sessions.append({
        "id": sid if isinstance(sid, str) else None,
        "prompt": trimmed(state.get("lastPrompt")),
        "title": trimmed(state.get("title")),
        "updated": state.get("updatedAt", 0),
    })
sessions.sort(key=newest_first, reverse=True)
print(json.dumps(sessions[:40], separators=(",", ":")))
