# Lists the newest Claude Code session logs of this workspace user as one JSON line, newest first
# (at most 60): the session id, the title Claude Code gave the conversation, its first user
# message (200 characters at most) and when the log was last written.
# json_records comes from core/workspace/exec/scripts/json_files.py, which the build puts first.
import glob
import json
import os

LIMIT = 60


def lines_of(path):
    with open(path, encoding="utf-8", errors="ignore") as handle:
        for line in handle:
            yield line


def first_user(path):
    try:
        for line in lines_of(path):
            if '"role"' not in line and '"user"' not in line:
                continue
            try:
                record = json.loads(line)
            except ValueError:
                continue
            message = record.get("message")
            if not isinstance(message, dict) or message.get("role") != "user":
                continue
            content = message.get("content")
            if isinstance(content, str):
                return content
            if isinstance(content, list):
                for block in content:
                    if isinstance(block, dict) and block.get("type") == "text":
                        text = block.get("text", "")
                        return text if isinstance(text, str) else ""
    except Exception:
        return ""
    return ""


def ai_title(path):
    try:
        for record in json_records(line for line in lines_of(path) if '"aiTitle"' in line):
            title = record.get("aiTitle")
            if isinstance(title, str) and title:
                return title
    except Exception:
        return ""
    return ""


# A log that goes away between the listing and its stat is left out rather than ending the scan.
logs = []
for path in glob.glob(os.path.join(os.path.expanduser("~"), ".claude", "projects", "*", "*.jsonl")):
    try:
        logs.append((os.stat(path).st_mtime, path))
    except OSError:
        pass
logs.sort(key=lambda entry: entry[0], reverse=True)

out = []
for mtime, path in logs[:LIMIT]:
    out.append({
        "s": os.path.basename(path)[:-6],
        "t": ai_title(path),
        "u": first_user(path)[:200],
        "m": int(mtime),
    })
print(json.dumps(out, separators=(",", ":")))
