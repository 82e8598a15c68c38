# The 40 newest Claude Code transcripts of the work user: each one's session id, title, count of
# typed user turns, first typed prompt (120 characters), age in seconds and whether the assistant
# is still writing (its last record an assistant's, less than two minutes old).
# json_records comes from core/workspace/exec/scripts/json_files.py, which the build puts first.
import glob, json, os, time
def modified(path):
    try:
        return os.path.getmtime(path)
    except OSError:
        return None
found = [(modified(p), p) for p in glob.glob(os.path.expanduser('~/.claude/projects/*/*.jsonl'))]
found = sorted([f for f in found if f[0] is not None], key=lambda f: f[0], reverse=True)[:40]
now = time.time()
out = []
for mtime, path in found:
    last, turns, first, title = None, 0, None, None
    try:
        with open(path, encoding='utf-8', errors='replace') as f:
            for o in json_records(f):
                kind = o.get("type")
                if isinstance(kind, str) and kind:
                    last = kind
                if title is None and isinstance(o.get("aiTitle"), str) and o.get("aiTitle"):
                    title = o["aiTitle"]
                if kind == "user" and isinstance(o.get("message"), dict):
                    content = o["message"].get("content")
                    if isinstance(content, str):
                        text = content
                    elif isinstance(content, list):
                        text = " ".join(e["text"] for e in content if isinstance(e, dict)
                                        and e.get("type") == "text" and isinstance(e.get("text"), str))
                    else:
                        text = ""
                    text = text.strip()
                    if text and not text.startswith("<"):
                        turns += 1
                        if first is None:
                            first = text[:120]
    except OSError:
        pass
    age = int(now - mtime)
    out.append({"session": os.path.basename(path)[:-len(".jsonl")], "title": title, "turns": turns,
                "first_user": first, "mtime_age_s": age, "generating": last == "assistant" and age < 120})
print(json.dumps(out))
